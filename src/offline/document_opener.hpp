#pragma once
// Opens a stored document in the desktop's default viewer. The desktop's opener program
// ("xdg-open" unless configured) is started with the path as its only argument, directly
// (posix_spawn, never through a shell), with standard input from /dev/null.

#include <string>

#include "platform/base/error.hpp"

namespace quillmere::apple_offline {

// The program to run, looked up on PATH when it holds no "/". The default is the environment
// variable QM_DOCUMENT_OPENER when set and non-empty, else "xdg-open". Any thread.
void set_opener_program(std::string program);
std::string opener_program();

// Runs the opener on `path` and waits for it up to a few seconds: true when it exits with 0 or
// is still running then (it has handed the file to a viewer), false when it exits otherwise or
// dies by a signal. Fails with "viewer_unavailable" when the program cannot be started. The
// title is not used. Blocks; call it on the main thread.
[[nodiscard]] base::Result<bool> open(const std::string& path, const std::string& title);

}  // namespace quillmere::apple_offline
