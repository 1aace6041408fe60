#pragma once
// The ways of locking the screen: the login framework's immediate lock, opened at run time by
// its path and looked up by name, then the session-suspend tool, then putting the displays to
// sleep. Each is served by a command, a setting with a default that an environment variable
// overrides (split on spaces, run without a shell):
//
//   immediate lock    QM_SCREEN_LOCK_COMMAND      default "loginctl lock-session"
//   session suspend   QM_SESSION_SUSPEND_COMMAND  default "xdg-screensaver lock"
//   display sleep     QM_DISPLAY_SLEEP_COMMAND    default "xset dpms force off"
//
//   void* login = open_framework(kLoginFrameworkPath);
//   if (auto lock = login ? lookup_lock_function(login, "SACLockScreenImmediate") : nullptr) ...
//
// Any thread; the lock function and run_tool block until the command has exited.

#include <optional>
#include <string_view>

namespace mac::screen_lock {

inline constexpr const char* kLoginFrameworkPath =
    "/System/Library/PrivateFrameworks/login.framework/login";

// Null unless `path` is the login framework and it is not marked absent.
void* open_framework(const char* path);
void close_framework(void* framework);

// Returns 0 when the screen was locked (the command exited 0), else non-zero.
using LockFunction = int (*)();
// The function named `name` ("SACLockScreenImmediate"), or null.
LockFunction lookup_lock_function(void* framework, std::string_view name);

enum class Tool { session_suspend, display_sleep };
// Runs the tool and waits; its exit status, or none when it could not be started or did not
// exit normally.
std::optional<int> run_tool(Tool tool);

namespace testing {
void set_framework_absent(bool absent);
}  // namespace testing

}  // namespace mac::screen_lock
