#include "platform/mac/keychain/internal/test_hooks.hpp"

#include <array>
#include <mutex>

namespace mac::keychain {
namespace {

struct Hooks {
  std::mutex mutex;
  std::array<std::optional<OSStatus>, 4> forced;  // guarded by mutex
  bool locked = false;                            // guarded by mutex
};

Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

}  // namespace

std::optional<OSStatus> internal::hooked_status(testing::Operation op) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  if (const auto& forced = h.forced[static_cast<std::size_t>(op)]) {
    return forced;
  }
  if (h.locked) {
    return STATUS_INTERACTION_NOT_ALLOWED;
  }
  return std::nullopt;
}

void testing::force_status(Operation operation, OSStatus status) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.forced[static_cast<std::size_t>(operation)] = status;
}

void testing::set_locked(bool locked) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.locked = locked;
}

void testing::reset() {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.forced = {};
  h.locked = false;
}

}  // namespace mac::keychain
