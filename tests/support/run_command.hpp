#pragma once
// Runs a shell command line of the test's own making and collects its standard output, for
// tests that check our output with an independent program.

#include <cstdio>
#include <string>

namespace testing_support {

struct CommandResult {
  bool started = false;
  int status = -1;  // as pclose reports it
  std::string output;

  bool succeeded() const { return started && status == 0; }
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  result.started = true;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  result.status = pclose(pipe);
  return result;
}

}  // namespace testing_support
