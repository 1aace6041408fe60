#include "src/private_link/webrtc/session_registry.hpp"

#include <vector>

#include "src/private_link/errors.hpp"

namespace quillmere::private_link {

namespace {
constexpr const char* kClosed = "closed";
}  // namespace

base::Result<SessionHandle> SessionRegistry::get(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    return base::fail(errors::kSessionNotFound);
  }
  return it->second;
}

bool SessionRegistry::remove_and_close(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    return false;
  }
  it->second.close_with_reason(kClosed);
  sessions_.erase(it);
  return true;
}

void SessionRegistry::close_project(std::string_view project) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.project() && *it->second.project() == project) {
      it->second.close_with_reason(kClosed);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionRegistry::close_all() {
  std::map<std::string, SessionHandle, std::less<>> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(sessions_);
  }
  for (auto& [id, handle] : removed) {
    handle.close_with_reason(kClosed);
  }
}

void SessionRegistry::insert(SessionHandle handle) {
  std::lock_guard lock(mutex_);
  std::string id = handle.session_id();
  sessions_.insert_or_assign(std::move(id), std::move(handle));
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace quillmere::private_link
