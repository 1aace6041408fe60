#include "platform/framework/services.hpp"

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

}  // namespace framework
