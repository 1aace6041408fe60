#include "platform/webrtc/peer/fingerprint.hpp"

#include <cctype>

#include "platform/base/ascii.hpp"
#include "platform/base/hex.hpp"
#include "platform/webrtc/peer/errors.hpp"

namespace webrtc::peer {

std::string format_sha256_fingerprint(const base::Sha256Digest& digest) {
  const std::string hex = base::hex_upper(base::ByteView(digest.data(), digest.size()));
  std::string out = "sha-256 ";
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) {
      out += ':';
    }
    out.append(hex, i, 2);
  }
  return out;
}

base::Result<base::Sha256Digest> parse_sha256_fingerprint(std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) {
    return errors::error(errors::kSdpInvalid, "fingerprint without hash name");
  }
  const std::string name = base::ascii_lower(value.substr(0, space));
  if (name != "sha-256") {
    return errors::error(errors::kSdpMissingFingerprint, "hash " + name);
  }
  const std::string_view pairs = value.substr(space + 1);
  // 32 pairs and 31 colons.
  if (pairs.size() != 95) {
    return errors::error(errors::kSdpInvalid, "fingerprint length");
  }
  std::string hex;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % 3 == 2) {
      if (pairs[i] != ':') {
        return errors::error(errors::kSdpInvalid, "fingerprint separator");
      }
    } else {
      hex += pairs[i];
    }
  }
  auto bytes = base::hex_decode(hex);
  if (!bytes || bytes->size() != 32) {
    return errors::error(errors::kSdpInvalid, "fingerprint digits");
  }
  base::Sha256Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace webrtc::peer
