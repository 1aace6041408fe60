#include "src/offline/document_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "src/offline/errors.hpp"

extern char** environ;

namespace quillmere::apple_offline {
namespace {

using namespace std::chrono_literals;

// How long `open` waits for the opener to answer before it counts the file as handed over.
constexpr auto kOpenerWait = 10s;

struct OpenerSetting {
  std::mutex mutex;
  std::string program;  // guarded by mutex; empty until first use or set
};

OpenerSetting& setting() {
  static OpenerSetting& s = *new OpenerSetting();
  return s;
}

std::string default_program() {
  const char* env = std::getenv("QM_DOCUMENT_OPENER");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("xdg-open");
}

base::Result<pid_t> spawn_opener(const std::string& program, const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int rc =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return base::fail(offline::errors::kViewerUnavailable, program + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

void set_opener_program(std::string program) {
  std::lock_guard lock(setting().mutex);
  setting().program = std::move(program);
}

std::string opener_program() {
  std::lock_guard lock(setting().mutex);
  if (setting().program.empty()) {
    setting().program = default_program();
  }
  return setting().program;
}

base::Result<bool> open(const std::string& path, const std::string& /*title*/) {
  auto pid = spawn_opener(opener_program(), path);
  if (!pid) {
    return tl::unexpected(pid.error());
  }
  // Polls rather than blocking in waitpid, so an opener that stays in the foreground cannot
  // hold the main thread for longer than the wait.
  const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (done < 0 && errno != EINTR) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::thread([child = *pid] {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace quillmere::apple_offline
