// Server URL texts from the JavaScript side.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/private_link/ice_turn/ice_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = quillmere::private_link::ice_turn::parse_ice_url(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (url) {
    auto* turn = std::get_if<quillmere::private_link::ice_turn::Turn>(&*url);
    if (turn != nullptr && turn->tls && !turn->tcp) {
      __builtin_trap();  // TLS never without TCP
    }
  }
  return 0;
}
