#include "platform/mac/settings_panes/settings_panes.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace mac::settings_panes {

std::string privacy_pane_link(const std::string& pane) {
  return "x-apple.systempreferences:com.apple.preference.security?Privacy_" + pane;
}

bool open_link(const std::string& link) {
  const char* value = std::getenv("QM_SETTINGS_OPEN_COMMAND");
  std::istringstream in(value != nullptr && *value != '\0' ? value : "xdg-open");
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  words.push_back(link);
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  // Not waited for by the caller, only reaped.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace mac::settings_panes
