#pragma once
// Reads the byte-exact fixtures under tests/data/rtp, which also seed the fuzzers.

#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/hex.hpp"

namespace webrtc::rtp::testing {

inline base::Bytes fixture(const std::string& relative) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/rtp/" + relative, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline base::Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ')
      clean.push_back(c);
  }
  return base::hex_decode(clean).value();
}

}  // namespace webrtc::rtp::testing
