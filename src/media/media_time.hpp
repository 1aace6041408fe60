#pragma once
// Conversions between seconds and media time, as the playback session uses them.

#include "platform/mac/av/time.hpp"

namespace quillmere::apple_media {

// The timescale of every media time the session makes (a multiple of common frame rates).
inline constexpr std::int32_t kTimescale = 600;

// The time whose value is the integer nearest to max(seconds, 0) × 600 (halves away from zero;
// NaN counts as 0) at timescale 600. Values past the 64-bit range saturate at its maximum, so a
// huge position means "the end" rather than an undefined conversion. Pure.
mac::av::Time seconds_to_time(double seconds);

// max(value, 0) / timescale for a valid, finite time with a timescale above 0; 0 for any
// other time (an indefinite duration, as of a live stream, reads 0). Pure.
double time_to_seconds(const mac::av::Time& time);

}  // namespace quillmere::apple_media
