#pragma once
// The system programs and prompts that have no Linux equivalent are commands, each a setting
// with a default that an environment variable overrides. A command is split on white space
// and started without a shell, so no text passed to it is ever interpreted.
//
//   auto words = command_setting("QM_SCREEN_LOCK_COMMAND", "loginctl lock-session");
//   if (auto pid = spawn(words)) status = wait_exit(*pid);
//
// Any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace mac::command {

// The words of $`variable` when it is set and not empty, else of `fallback`.
std::vector<std::string> command_setting(const char* variable, const char* fallback);

// Starts words[0], looked up on PATH, with the remaining words as arguments and the standard
// streams inherited. None when there are no words or the program cannot be started.
std::optional<pid_t> spawn(const std::vector<std::string>& words);

// Reaps `pid`; its exit status, or none when it did not exit normally.
std::optional<int> wait_exit(pid_t pid);

}  // namespace mac::command
