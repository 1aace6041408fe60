#include "platform/mac/cg_event/internal/injection_record.hpp"

#include <X11/Xlib.h>

#include <deque>
#include <map>
#include <mutex>

namespace mac::cg_event::internal {
namespace {

constexpr auto kLifetime = std::chrono::seconds(1);
constexpr std::size_t kMaxEntries = 4096;

struct Entry {
  RawSignature signature;
  std::int64_t user_data = 0;
  std::chrono::steady_clock::time_point expiry;
};

std::mutex record_mutex;
std::map<std::string, std::deque<Entry>> records;  // guarded by record_mutex

bool matches(const RawSignature& a, const RawSignature& b) {
  if (a.kind != b.kind) {
    return false;
  }
  // Moves match by kind alone: the tap learns where a move went only by asking for the
  // pointer, which later moves may already have changed.
  return a.kind == RawKind::motion || a.detail == b.detail;
}

}  // namespace

void remember_injection(const std::string& display, RawSignature signature,
                        std::int64_t user_data) {
  std::lock_guard lock(record_mutex);
  auto& entries = records[display];
  if (entries.size() >= kMaxEntries) {
    entries.pop_front();
  }
  entries.push_back({signature, user_data, std::chrono::steady_clock::now() + kLifetime});
}

std::int64_t claim_injection(const std::string& display, RawSignature signature) {
  std::lock_guard lock(record_mutex);
  auto& entries = records[display];
  const auto now = std::chrono::steady_clock::now();
  while (!entries.empty() && entries.front().expiry < now) {
    entries.pop_front();
  }
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (matches(it->signature, signature)) {
      const auto value = it->user_data;
      entries.erase(it);
      return value;
    }
  }
  return 0;
}

void quiet_io_errors() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler([](Display*) { return 0; }); });
}

}  // namespace mac::cg_event::internal
