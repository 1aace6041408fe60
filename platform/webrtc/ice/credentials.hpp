#pragma once
// ICE user fragment and password (RFC 8445 §5.3, RFC 8839 §5.4).

#include <string>

#include "platform/base/error.hpp"

namespace webrtc::ice {

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

// A fresh pair from the secure random source: an 8-character ufrag and a 24-character pwd of
// ice-chars (ALPHA / DIGIT / "+" / "/"), above the RFC minimums of 4 and 22 (24 and 128 bits).
// Fails with "ice_random_failed".
[[nodiscard]] base::Result<Credentials> generate_credentials();

}  // namespace webrtc::ice
