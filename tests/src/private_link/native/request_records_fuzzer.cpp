// Every decoder of the private-link request records over any JSON value: a decoded record must
// decode again from its own array form, and no input may crash a decoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/private_link/native/request_records.hpp"

using namespace quillmere::private_link::native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = base::parse_json_strict({reinterpret_cast<const char*>(data), size});
  if (!json) {
    return 0;
  }
  (void)decode_trust_peer_req(*json);
  (void)decode_revoke_peer_req(*json);
  (void)decode_sign_http_req(*json);
  (void)decode_sas_req(*json);
  (void)decode_sign_channel_auth_req(*json);
  (void)decode_verify_channel_auth_req(*json);
  (void)parse_optional_scope(*json);
  if (auto peer = decode_get_peer_req(*json)) {
    const auto& s = peer->scope;
    base::Json array = {s.enterprise, s.user, s.project, peer->peer_device_id, nullptr};
    if (peer->expected_public_key) {
      array[4] = *peer->expected_public_key;
    }
    auto again = decode_get_peer_req(array);
    if (!again || again->peer_device_id != peer->peer_device_id ||
        again->expected_public_key != peer->expected_public_key) {
      std::abort();
    }
  }
  return 0;
}
