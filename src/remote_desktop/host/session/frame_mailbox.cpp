#include "src/remote_desktop/host/session/frame_mailbox.hpp"

namespace quillmere::remote_desktop::host::session {

void FrameMailbox::push(FrameOrError item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    if (auto* code = std::get_if<std::string>(&item)) {
      error_ = std::move(*code);
      closed_ = true;
      frames_.clear();
    } else {
      auto& frame = std::get<EncodedFrame>(item);
      if (frame.keyframe) {
        if (dropping_ || frames_.size() >= kMailboxFrames) {
          frames_.clear();
        }
        dropping_ = false;
        keyframe_needed_ = false;
        frames_.push_back(std::move(frame));
      } else if (dropping_) {
        return;
      } else if (frames_.size() >= kMailboxFrames) {
        dropping_ = true;
        keyframe_needed_ = true;
      } else {
        frames_.push_back(std::move(frame));
      }
    }
  }
  wake_.notify_all();
}

void FrameMailbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
  }
  wake_.notify_all();
}

FrameMailbox::Item FrameMailbox::take() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return error_ || closed_ || keyframe_needed_ || !frames_.empty(); });
  Item item;
  if (error_) {
    item.kind = Item::Kind::error;
    item.error = *error_;
  } else if (closed_) {
    item.kind = Item::Kind::closed;
  } else if (keyframe_needed_) {
    keyframe_needed_ = false;
    item.kind = Item::Kind::keyframe_needed;
  } else {
    item.kind = Item::Kind::frame;
    item.frame = std::move(frames_.front());
    frames_.pop_front();
  }
  return item;
}

std::size_t FrameMailbox::queued() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace quillmere::remote_desktop::host::session
