#include "platform/mac/command/command.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace mac::command {

std::vector<std::string> command_setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  std::istringstream in(value != nullptr && *value != '\0' ? value : fallback);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

std::optional<pid_t> spawn(const std::vector<std::string>& words) {
  if (words.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

std::optional<int> wait_exit(pid_t pid) {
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

}  // namespace mac::command
