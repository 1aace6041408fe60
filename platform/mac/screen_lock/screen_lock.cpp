#include "platform/mac/screen_lock/screen_lock.hpp"

#include <atomic>
#include <cstring>

#include "platform/mac/command/command.hpp"

namespace mac::screen_lock {
namespace {

std::atomic<bool> framework_absent{false};
int framework_token = 0;  // its address is the framework handle

std::optional<int> run_command(const char* variable, const char* fallback) {
  const auto pid = command::spawn(command::command_setting(variable, fallback));
  return pid ? command::wait_exit(*pid) : std::nullopt;
}

int lock_immediately() {
  return run_command("QM_SCREEN_LOCK_COMMAND", "loginctl lock-session").value_or(-1);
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
             ? run_command("QM_SESSION_SUSPEND_COMMAND", "xdg-screensaver lock")
             : run_command("QM_DISPLAY_SLEEP_COMMAND", "xset dpms force off");
}

namespace testing {
void set_framework_absent(bool absent) {
  framework_absent.store(absent);
}
}  // namespace testing

}  // namespace mac::screen_lock
