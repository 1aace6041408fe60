// Input is "peer\ncode". An accepted code is exactly three digits, a hyphen and three digits;
// an accepted peer holds exactly 32 hexadecimal digits, whichever form it came in.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/remote_desktop/host/mod/pair_check.hpp"

namespace host = quillmere::remote_desktop::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\n');
  std::string_view peer = input.substr(0, cut);
  std::string_view code = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  if (host::is_pairing_code(code)) {
    for (std::size_t i = 0; i < 7; ++i) {
      bool digit = code[i] >= '0' && code[i] <= '9';
      if ((i == 3) == digit)
        std::abort();
    }
  }
  if (host::is_peer_uuid(peer)) {
    std::size_t hex = 0;
    for (char c : peer)
      hex += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    // Of the URN prefix only the "d" counts as a hexadecimal digit.
    if (hex != 32 && !(peer.size() == 45 && hex == 32 + 1))
      std::abort();
  }
  return 0;
}
