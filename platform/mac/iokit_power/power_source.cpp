#include "platform/mac/iokit_power/power_source.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mac::iokit_power {
namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs attribute, without the newline; empty when unreadable.
std::string attribute(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string power_root() {
  const char* root = std::getenv(POWER_ROOT_ENV);
  std::string out = root != nullptr ? root : "";
  while (!out.empty() && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

std::optional<std::string> providing_power_source_type() {
  std::error_code ec;
  bool battery = false;
  for (const auto& entry : fs::directory_iterator(power_root() + "/sys/class/power_supply", ec)) {
    const std::string type = attribute(entry.path() / "type");
    if ((type == "Mains" || type == "USB") && attribute(entry.path() / "online") == "1") {
      return AC_POWER;
    }
    if (type == "Battery" && attribute(entry.path() / "present") != "0") {
      battery = true;
    }
  }
  return battery ? std::optional<std::string>(BATTERY_POWER) : std::nullopt;
}

std::optional<bool> lid_closed() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(power_root() + "/proc/acpi/button/lid", ec)) {
    // "state:      closed"
    const std::string state = attribute(entry.path() / "state");
    if (state.find("closed") != std::string::npos) {
      return true;
    }
    if (state.find("open") != std::string::npos) {
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace mac::iokit_power
