#pragma once
// Sliding replay window over packet indices (RFC 3711 §3.3.2). Only indices above
// `highest - kSize` can be accepted; each at most once.

#include <cstdint>

namespace webrtc::srtp {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 64;

  // True when `index` is new and inside the window. Does not record it.
  bool check(std::uint64_t index) const;
  // Records `index` (after the packet authenticated).
  void accept(std::uint64_t index);
  bool empty() const { return !started_; }
  std::uint64_t highest() const { return highest_; }

 private:
  bool started_ = false;
  std::uint64_t highest_ = 0;
  std::uint64_t seen_ = 0;  // bit i: highest_ - i was accepted
};

}  // namespace webrtc::srtp
