#pragma once
// The x264 fixture of the video tests, split into access units and NAL units.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.hpp"

namespace webrtc::peer::peer_testing {

inline base::Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/peer_video/" + name, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NAL unit payloads of an Annex B stream, whatever start-code length it uses.
inline std::vector<base::Bytes> nal_units(const base::Bytes& s) {
  std::vector<base::Bytes> out;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start) {
        std::size_t end = i;
        while (end > *start && s[end - 1] == 0) {
          --end;
        }
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(*start),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start) {
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(*start), s.end());
  }
  return out;
}

// Access units of the fixture, split before each access unit delimiter (type 9).
inline std::vector<base::Bytes> access_units(const base::Bytes& stream) {
  std::vector<base::Bytes> units;
  for (const base::Bytes& nal : nal_units(stream)) {
    if ((nal[0] & 0x1f) == 9 || units.empty()) {
      units.emplace_back();
    }
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

}  // namespace webrtc::peer::peer_testing
