#pragma once
// Test support: starting helper programs (servers, certificate tools) with their output
// discarded.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace webrtc::testing {

// Starts `args[0]` with the given arguments, stdout and stderr to /dev/null; -1 on failure.
// The child is killed if the test process dies first (a crashed test leaves no server behind).
inline pid_t spawn_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  return pid;
}

// Runs a program to its end; its exit status, or -1.
inline int run_quiet(std::vector<std::string> args) {
  pid_t pid = spawn_quiet(std::move(args));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace webrtc::testing
