#pragma once
// The framework's system services that native bodies may use.

#include <filesystem>
#include <optional>

namespace framework {

struct SystemServices {
  // The application data directory; absent when the application has none.
  std::optional<std::filesystem::path> data_dir;
};

// The services handed to calls from now on. Any thread.
SystemServices system_services();
void set_data_dir(std::optional<std::filesystem::path> dir);

}  // namespace framework
