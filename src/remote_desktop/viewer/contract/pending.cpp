#include "src/remote_desktop/viewer/contract/pending.hpp"

#include "src/remote_desktop/viewer/errors.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

struct Pending {
  // Never held together with another lock.
  std::mutex mutex;
  std::map<std::string, PendingBinding, std::less<>> bindings;  // guarded by mutex
};

Pending& pending() {
  static Pending& value = *new Pending();
  return value;
}

}  // namespace

base::Status ViewerSessionRegistry::insert(std::string session_id, std::string device_id,
                                           Source source) {
  auto& p = pending();
  std::lock_guard lock(p.mutex);
  if (p.bindings.contains(session_id)) {
    return base::fail(errors::kDuplicateSession, "a binding for this session is already pending");
  }
  p.bindings.emplace(std::move(session_id),
                     PendingBinding{std::move(device_id), std::move(source)});
  return {};
}

base::Result<std::optional<Source>> ViewerSessionRegistry::take(std::string_view session_id,
                                                                std::string_view device_id) {
  auto& p = pending();
  std::lock_guard lock(p.mutex);
  auto it = p.bindings.find(session_id);
  if (it == p.bindings.end()) {
    return std::optional<Source>();
  }
  if (it->second.device_id != device_id) {
    return base::fail(errors::kInvalidViewerBinding, "pending binding names another device");
  }
  std::optional<Source> source(std::move(it->second.source));
  p.bindings.erase(it);
  return source;
}

bool ViewerSessionRegistry::contains(std::string_view session_id) {
  auto& p = pending();
  std::lock_guard lock(p.mutex);
  return p.bindings.find(session_id) != p.bindings.end();
}

}  // namespace quillmere::remote_desktop::viewer
