#include "platform/mac/local_auth/local_auth.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/mac/command/command.hpp"

namespace mac::local_auth {
namespace {

std::atomic<bool> class_absent{false};

}  // namespace

struct Context::State {
  std::mutex mutex;
  pid_t child = 0;           // guarded by mutex: the prompt while it has not been reaped
  bool invalidated = false;  // guarded by mutex
  bool started = false;      // guarded by mutex
};

bool context_class_available() {
  return !class_absent.load();
}

Context::Context() : state_(std::make_shared<State>()) {}

Context::~Context() {
  invalidate();
}

void Context::evaluate_policy(int policy, const std::string& reason, Reply reply) {
  auto words = command::command_setting("QM_OWNER_PROMPT_COMMAND",
                                        "zenity --question --title 远程控制 --text");
  words.push_back(reason);
  std::unique_lock lock(state_->mutex);
  const bool usable =
      policy == kPolicyDeviceOwnerAuthentication && !state_->started && !state_->invalidated;
  const auto spawned = usable ? command::spawn(words) : std::nullopt;
  if (!spawned) {
    lock.unlock();
    std::thread([reply = std::move(reply)] { reply(false, kErrorAuthenticationFailed); }).detach();
    return;
  }
  const pid_t pid = *spawned;
  state_->started = true;
  state_->child = pid;
  lock.unlock();
  std::thread([state = state_, pid, reply = std::move(reply)] {
    // Wait without reaping, so that invalidate can never signal a reused pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    bool invalidated = false;
    {
      std::lock_guard guard(state->mutex);
      waitpid(pid, &status, 0);
      state->child = 0;
      invalidated = state->invalidated;
    }
    if (invalidated) {
      reply(false, kErrorAppCancel);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      reply(true, std::nullopt);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      reply(false, kErrorUserCancel);
    } else {
      reply(false, kErrorAuthenticationFailed);
    }
  }).detach();
}

void Context::invalidate() {
  std::lock_guard lock(state_->mutex);
  state_->invalidated = true;
  if (state_->child > 0) {
    kill(state_->child, SIGTERM);
  }
}

namespace testing {
void set_context_class_absent(bool absent) {
  class_absent.store(absent);
}
}  // namespace testing

}  // namespace mac::local_auth
