#pragma once
// Opens a settings deep link the way the system's `open` program does. The program is a
// setting, "xdg-open" unless QM_SETTINGS_OPEN_COMMAND names another (split on spaces, run
// without a shell, the link appended as one last argument). Standard streams are inherited;
// nothing waits for the program beyond reaping it. Any thread.

#include <string>

namespace mac::settings_panes {

// The deep link of the Privacy & Security pane at anchor "Privacy_" + `pane`.
std::string privacy_pane_link(const std::string& pane);

// False when the program could not be started.
[[nodiscard]] bool open_link(const std::string& link);

}  // namespace mac::settings_panes
