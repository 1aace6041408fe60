#include "src/media/media_time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere::apple_media {

mac::av::Time seconds_to_time(double seconds) {
  const double scaled = (std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0)) * kTimescale;
  // 2^63 is exact as a double; every double below it rounds to a representable int64.
  constexpr double kLimit = 9223372036854775808.0;
  const std::int64_t value = scaled >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                              : static_cast<std::int64_t>(std::round(scaled));
  return mac::av::Time::make(value, kTimescale);
}

double time_to_seconds(const mac::av::Time& time) {
  using mac::av::Time;
  constexpr std::uint32_t kNotFinite =
      Time::kPositiveInfinity | Time::kNegativeInfinity | Time::kIndefinite;
  if (time.timescale <= 0 || (time.flags & Time::kValid) == 0 || (time.flags & kNotFinite) != 0) {
    return 0;
  }
  return static_cast<double>(std::max<std::int64_t>(time.value, 0)) / time.timescale;
}

}  // namespace quillmere::apple_media
