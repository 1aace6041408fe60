#include "src/remote_desktop/session_state.hpp"

namespace quillmere::remote_desktop {

std::shared_ptr<RemoteState> RemoteState::create(std::shared_ptr<std::atomic<bool>> authenticated) {
  return std::shared_ptr<RemoteState>(new RemoteState(std::move(authenticated)));
}

void RemoteState::clear_pointer() {
  std::lock_guard lock(pointer_mutex_);
  pending_pointer_.reset();
}

void RemoteState::set_pointer(float x, float y) {
  std::lock_guard lock(pointer_mutex_);
  pending_pointer_ = std::make_pair(x, y);
}

bool RemoteState::store_pointer(float x, float y) {
  std::lock_guard lock(pointer_mutex_);
  const bool was_empty = !pending_pointer_;
  pending_pointer_ = std::make_pair(x, y);
  return was_empty;
}

void RemoteState::put_back_pointer(float x, float y) {
  std::lock_guard lock(pointer_mutex_);
  if (!pending_pointer_) {
    pending_pointer_ = std::make_pair(x, y);
  }
}

std::optional<std::pair<float, float>> RemoteState::take_pointer() {
  std::lock_guard lock(pointer_mutex_);
  return std::exchange(pending_pointer_, std::nullopt);
}

std::optional<std::pair<float, float>> RemoteState::peek_pointer() {
  std::lock_guard lock(pointer_mutex_);
  return pending_pointer_;
}

}  // namespace quillmere::remote_desktop
