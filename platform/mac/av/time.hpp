#pragma once
// Media time: a rational number of seconds (value / timescale) with flags that mark it valid,
// infinite or indefinite. An indefinite time is what a player reports for a duration it does
// not know yet, or that has none (a live stream).

#include <cstdint>

namespace mac::av {

struct Time {
  static constexpr std::uint32_t kValid = 1;
  static constexpr std::uint32_t kHasBeenRounded = 2;
  static constexpr std::uint32_t kPositiveInfinity = 4;
  static constexpr std::uint32_t kNegativeInfinity = 8;
  static constexpr std::uint32_t kIndefinite = 16;

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;  // 0: invalid
  std::int64_t epoch = 0;

  static constexpr Time make(std::int64_t value, std::int32_t timescale) {
    return Time{value, timescale, kValid, 0};
  }
  static constexpr Time zero() { return make(0, 1); }
  static constexpr Time indefinite() { return Time{0, 0, kValid | kIndefinite, 0}; }
  static constexpr Time invalid() { return Time{}; }

  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace mac::av
