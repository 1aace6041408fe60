#pragma once
// The hand-over between the capture's frame sink and the streaming thread. Holds at most three
// frames; when the link falls behind it drops non-key frames until the next keyframe and asks
// the streaming loop to request one, so the viewer restarts on a fresh picture instead of
// working through a backlog. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "src/remote_desktop/host/frame_sink.hpp"

namespace quillmere::remote_desktop::host::session {

inline constexpr std::size_t kMailboxFrames = 3;

class FrameMailbox {
 public:
  struct Item {
    enum class Kind { error, closed, keyframe_needed, frame } kind = Kind::closed;
    std::string error;
    EncodedFrame frame;
  };

  // The capture's sink: a frame, or an error code that closes the mailbox. Ignored once closed.
  void push(FrameOrError item);
  // Drops queued frames, refuses further ones and wakes the taker.
  void close();
  // Blocks until there is something: the stored error first, then the closed mark, then a
  // pending keyframe request (taken once), then the oldest frame.
  Item take();

  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // All guarded by mutex_.
  std::deque<EncodedFrame> frames_;
  std::optional<std::string> error_;
  bool closed_ = false;
  bool dropping_ = false;
  bool keyframe_needed_ = false;
};

}  // namespace quillmere::remote_desktop::host::session
