#pragma once
// The framework's system services that native bodies may use.

#include <filesystem>
#include <optional>
#include <string>

namespace framework {

struct SystemServices {
  // The application data directory; absent when the application has none.
  std::optional<std::filesystem::path> data_dir;
};

// The services handed to calls from now on. Any thread.
SystemServices system_services();
void set_data_dir(std::optional<std::filesystem::path> dir);

// Where an application of this identity keeps its data on Linux: $XDG_DATA_HOME/<identity>, or
// ~/.local/share/<identity> (home from the password entry when HOME is unset); absent when no
// home can be found or the identity is not a plain name. Nothing is created.
std::optional<std::filesystem::path> default_data_dir(const std::string& identity);

}  // namespace framework
