#include "src/private_link/dtls_fingerprint.hpp"

#include <cctype>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link {

base::Result<std::string> canonical_dtls_fingerprint(std::string_view text) {
  if (!base::is_valid_utf8(text)) {
    return base::fail(errors::kInvalidDtlsFingerprint, "not UTF-8");
  }
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) {
    return base::fail(errors::kInvalidDtlsFingerprint, "no algorithm separator");
  }
  if (!base::ascii_iequals(trimmed.substr(0, space), "sha-256")) {
    return base::fail(errors::kUnsupportedDtlsFingerprintAlg);
  }
  const std::string_view digest = base::trim_unicode_white_space(trimmed.substr(space + 1));
  std::string out = "sha-256 ";
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = digest.find(':', start);
    const std::string_view piece = digest.substr(start, colon - start);
    if (piece.size() != 2 || !base::is_hex(piece) || ++pieces > 32) {
      return base::fail(errors::kInvalidDtlsFingerprint, "expected 32 two-digit hex pieces");
    }
    if (pieces > 1) {
      out += ':';
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece[1])));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  if (pieces != 32) {
    return base::fail(errors::kInvalidDtlsFingerprint, "expected 32 two-digit hex pieces");
  }
  return out;
}

}  // namespace quillmere::private_link
