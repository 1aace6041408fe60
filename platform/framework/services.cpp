#include "platform/framework/services.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace framework {
namespace {

struct ServicesState {
  std::mutex mutex;
  SystemServices services;  // guarded by mutex
};

ServicesState& state() {
  static auto* s = new ServicesState();
  return *s;
}

}  // namespace

SystemServices system_services() {
  std::lock_guard lock(state().mutex);
  return state().services;
}

void set_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(state().mutex);
  state().services.data_dir = std::move(dir);
}

std::optional<std::filesystem::path> default_data_dir(const std::string& identity) {
  // The identity becomes one path component: refuse anything that could walk elsewhere.
  if (identity.empty() || identity == "." || identity == ".." ||
      identity.find('/') != std::string::npos) {
    return std::nullopt;
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identity;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = getpwuid(getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".local" / "share" / identity;
}

}  // namespace framework
