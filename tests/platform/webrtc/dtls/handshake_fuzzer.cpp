// Feeds arbitrary datagram sequences to a DTLS server endpoint: nothing may crash, hang or
// leak, whatever arrives before, during or instead of a handshake.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/webrtc/dtls/endpoint.hpp"
#include "tests/platform/webrtc/dtls/datagram_script.hpp"
#include "tests/platform/webrtc/dtls/test_identity.hpp"

using namespace webrtc::dtls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::TestIdentity identity = testing::make_test_identity("fuzz");
  Instant now{};
  auto ep =
      Endpoint::create(identity.certificate_der, identity.private_key_der, now, Version::kDtls12);
  if (!ep) {
    return 0;
  }
  (*ep)->set_remote_fingerprint(identity.fingerprint);
  if (!(*ep)->set_active(false, now)) {
    return 0;
  }
  std::vector<std::uint8_t> buf(2048);
  for (base::ByteView datagram : testing::split_datagram_script({data, size})) {
    (void)(*ep)->handle_datagram(datagram, now);
    for (int i = 0; i < 64; ++i) {
      auto out = (*ep)->poll_output(buf);
      if (!out || std::holds_alternative<Timeout>(*out)) {
        break;
      }
    }
    now += std::chrono::milliseconds(700);
    (void)(*ep)->handle_timeout(now);
    (void)(*ep)->send_application_data(base::as_bytes("x"));
  }
  return 0;
}
