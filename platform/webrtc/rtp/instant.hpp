#pragma once
// Time as the RTP layer sees it: passed in by the caller, never read from a clock here.

#include <chrono>

namespace webrtc::rtp {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

}  // namespace webrtc::rtp
