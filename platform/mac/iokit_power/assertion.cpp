#include "platform/mac/iokit_power/assertion.hpp"

#include <algorithm>
#include <mutex>

namespace mac::iokit_power {
namespace {

struct Table {
  std::mutex mutex;
  std::uint32_t next = 1;       // guarded by mutex
  std::vector<Assertion> held;  // guarded by mutex
};

Table& table() {
  static Table* t = new Table();
  return *t;
}

}  // namespace

std::optional<std::uint32_t> create_assertion(const std::string& type, int level,
                                              const std::string& name) {
  if (type != PREVENT_USER_IDLE_SYSTEM_SLEEP || level != ASSERTION_LEVEL_ON || name.empty()) {
    return std::nullopt;
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const std::uint32_t id = t.next++;
  if (t.next == 0) {
    t.next = 1;
  }
  t.held.push_back({id, type, name});
  return id;
}

bool release_assertion(std::uint32_t id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = std::find_if(t.held.begin(), t.held.end(), [id](const auto& a) { return a.id == id; });
  if (it == t.held.end()) {
    return false;
  }
  t.held.erase(it);
  return true;
}

std::vector<Assertion> held_assertions() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.held;
}

}  // namespace mac::iokit_power
