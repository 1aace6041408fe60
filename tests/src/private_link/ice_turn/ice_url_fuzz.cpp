// Server URL texts and ICE server entries from the JavaScript side.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "src/private_link/ice_turn/ice_server_config.hpp"
#include "src/private_link/ice_turn/ice_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ice_turn = quillmere::private_link::ice_turn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ice_turn::parse_ice_url(text);
  if (url) {
    auto* turn = std::get_if<ice_turn::Turn>(&*url);
    if (turn != nullptr && turn->tls && !turn->tcp) {
      __builtin_trap();  // TLS never without TCP
    }
  }
  if (auto json = base::parse_json_strict(text, base::JsonLimits{16, 1 << 16})) {
    if (auto config = ice_turn::parse_ice_server_config(*json)) {
      for (const auto& u : config->urls) {
        (void)ice_turn::parse_ice_url(u);
      }
    }
  }
  return 0;
}
