#include "platform/mac/iokit_power/assertion.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/mac/iokit_power/logind.hpp"

namespace mac::iokit_power {
namespace {

struct Held {
  Assertion assertion;
  int lock_fd = -1;
};

struct Table {
  std::mutex mutex;
  std::uint32_t next = 1;  // guarded by mutex
  std::vector<Held> held;  // guarded by mutex
};

Table& table() {
  static Table* t = new Table();
  return *t;
}

// A connection per lock: assertions are rare, and no bus state outlives the call.
std::optional<int> idle_lock(const std::string& name) {
  auto logind = Logind::connect();
  if (!logind) {
    return std::nullopt;
  }
  auto fd = (*logind)->inhibit({"idle", "quillmere", name, "block"});
  return fd ? std::optional<int>(*fd) : std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> create_assertion(const std::string& type, int level,
                                              const std::string& name) {
  if (type != PREVENT_USER_IDLE_SYSTEM_SLEEP || level != ASSERTION_LEVEL_ON || name.empty()) {
    return std::nullopt;
  }
  const std::optional<int> lock_fd = idle_lock(name);
  if (!lock_fd) {
    return std::nullopt;
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const std::uint32_t id = t.next++;
  if (t.next == 0) {
    t.next = 1;
  }
  t.held.push_back({{id, type, name}, *lock_fd});
  return id;
}

bool release_assertion(std::uint32_t id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = std::find_if(t.held.begin(), t.held.end(),
                         [id](const Held& h) { return h.assertion.id == id; });
  if (it == t.held.end()) {
    return false;
  }
  ::close(it->lock_fd);
  t.held.erase(it);
  return true;
}

std::vector<Assertion> held_assertions() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::vector<Assertion> out;
  for (const Held& h : t.held) {
    out.push_back(h.assertion);
  }
  return out;
}

}  // namespace mac::iokit_power
