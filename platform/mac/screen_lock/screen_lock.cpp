#include "platform/mac/screen_lock/screen_lock.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace mac::screen_lock {
namespace {

std::atomic<bool> framework_absent{false};
int framework_token = 0;  // its address is the framework handle

std::string command_setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::optional<int> run_command(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  if (words.empty()) {
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (!WIFEXITED(status)) {
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

int lock_immediately() {
  const auto status =
      run_command(command_setting("QM_SCREEN_LOCK_COMMAND", "loginctl lock-session"));
  return status.value_or(-1);
}

}  // namespace

void* open_framework(const char* path) {
  if (framework_absent.load() || path == nullptr || std::strcmp(path, kLoginFrameworkPath) != 0) {
    return nullptr;
  }
  return &framework_token;
}

void close_framework(void*) {}

LockFunction lookup_lock_function(void* framework, std::string_view name) {
  if (framework != &framework_token || name != "SACLockScreenImmediate") {
    return nullptr;
  }
  return &lock_immediately;
}

std::optional<int> run_tool(Tool tool) {
  return tool == Tool::session_suspend
             ? run_command(command_setting("QM_SESSION_SUSPEND_COMMAND", "xdg-screensaver lock"))
             : run_command(command_setting("QM_DISPLAY_SLEEP_COMMAND", "xset dpms force off"));
}

namespace testing {
void set_framework_absent(bool absent) {
  framework_absent.store(absent);
}
}  // namespace testing

}  // namespace mac::screen_lock
