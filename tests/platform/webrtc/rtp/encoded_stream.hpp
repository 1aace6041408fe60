#pragma once
// Real H.264 access units for the tests, encoded at test time by ffmpeg (libx264, Baseline,
// access unit delimiters on) from its synthetic test pattern.

#include <string>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/webrtc/rtp/h264.hpp"
#include "tests/support/run_command.hpp"

namespace webrtc::rtp::testing {

// `frames` access units (Annex B, without the delimiter), a keyframe every `gop` frames.
inline std::vector<base::Bytes> encode_test_pattern(int frames, int gop, const char* size) {
  const std::string command =
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=" + std::string(size) +
      ":rate=30 -frames:v " + std::to_string(frames) +
      " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g " + std::to_string(gop) +
      " -bf 0 -x264-params aud=1 -f h264 - 2>/dev/null";
  const auto result = testing_support::run_command(command);
  std::vector<base::Bytes> units;
  if (!result.succeeded())
    return units;
  const base::ByteView stream(reinterpret_cast<const std::uint8_t*>(result.output.data()),
                              result.output.size());
  for (base::ByteView nal : split_annex_b(stream)) {
    if ((nal[0] & 0x1f) == 9) {  // access unit delimiter starts the next unit
      units.emplace_back();
      continue;
    }
    if (units.empty())
      units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

}  // namespace webrtc::rtp::testing
