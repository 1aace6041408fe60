#include "platform/webrtc/srtp/replay_window.hpp"

namespace webrtc::srtp {

bool ReplayWindow::check(std::uint64_t index) const {
  if (!started_ || index > highest_) {
    return true;
  }
  const std::uint64_t delta = highest_ - index;
  if (delta >= kSize) {
    return false;
  }
  return ((seen_ >> delta) & 1U) == 0;
}

void ReplayWindow::accept(std::uint64_t index) {
  if (!started_) {
    started_ = true;
    highest_ = index;
    seen_ = 1;
    return;
  }
  if (index > highest_) {
    const std::uint64_t shift = index - highest_;
    seen_ = shift >= kSize ? 0 : seen_ << shift;
    seen_ |= 1;
    highest_ = index;
    return;
  }
  const std::uint64_t delta = highest_ - index;
  if (delta < kSize) {
    seen_ |= std::uint64_t{1} << delta;
  }
}

}  // namespace webrtc::srtp
