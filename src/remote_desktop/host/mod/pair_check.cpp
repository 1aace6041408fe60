#include "src/remote_desktop/host/mod/pair_check.hpp"

#include <cctype>
#include <string>

#include "platform/base/ascii.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/uuid.hpp"

namespace quillmere::remote_desktop::host {

bool is_peer_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) {
    return base::hex_decode(text).has_value();
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45) {
    const std::string prefix = base::ascii_lower(text.substr(0, kUrn.size()));
    if (prefix != kUrn) {
      return false;
    }
    text = text.substr(kUrn.size());
  }
  return text.size() == 36 && base::parse_uuid(text).has_value();
}

bool is_pairing_code(std::string_view text) {
  auto digits = [](std::string_view part) {
    for (char c : part) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
    return part.size() == 3;
  };
  return text.size() == 7 && text[3] == '-' && digits(text.substr(0, 3)) && digits(text.substr(4));
}

}  // namespace quillmere::remote_desktop::host
