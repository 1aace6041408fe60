#include "platform/mac/settings_panes/settings_panes.hpp"

#include <thread>

#include "platform/mac/command/command.hpp"

namespace mac::settings_panes {

std::string privacy_pane_link(const std::string& pane) {
  return "x-apple.systempreferences:com.apple.preference.security?Privacy_" + pane;
}

bool open_link(const std::string& link) {
  auto words = command::command_setting("QM_SETTINGS_OPEN_COMMAND", "xdg-open");
  words.push_back(link);
  const auto pid = command::spawn(words);
  if (!pid) {
    return false;
  }
  // Not waited for by the caller, only reaped.
  std::thread([pid = *pid] { (void)command::wait_exit(pid); }).detach();
  return true;
}

}  // namespace mac::settings_panes
