#pragma once
// Runs a reference command (such as `openssl speed`) and hands each line of its standard
// output to `on_line`; false when the command could not be started.

#include <cstdio>

namespace bench_support {

template <class OnLine>
bool for_each_output_line(const char* command, OnLine on_line) {
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) {
    return false;
  }
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    on_line(line);
  }
  pclose(pipe);
  return true;
}

}  // namespace bench_support
