// The endpoint against aiortc's DTLS transport (Debian python3-aiortc) over loopback UDP, in
// both roles: WebRTC-style fingerprint checks on both sides, use_srtp keys, data both ways.

#include <gtest/gtest.h>

#include <string>

#include "platform/base/hex.hpp"
#include "platform/webrtc/dtls/endpoint.hpp"
#include "tests/platform/webrtc/dtls/loopback_peer.hpp"
#include "tests/platform/webrtc/dtls/test_identity.hpp"

namespace webrtc::dtls {
namespace {

using namespace testing;

// The value after "KEY " up to the end of its line, once it has been printed.
std::optional<std::string> field(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + " ");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t start = at + key.size() + 1;
  const std::size_t end = output.find('\n', start);
  if (end == std::string::npos) {
    return std::nullopt;
  }
  return output.substr(start, end - start);
}

std::string colon_hex(const base::Sha256Digest& digest) {
  const std::string hex = base::hex_upper(digest);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += (i ? ":" : "") + hex.substr(i, 2);
  }
  return out;
}

void run_against_aiortc(bool endpoint_is_client) {
  const TestIdentity ours = make_test_identity("endpoint");
  UdpSocket sock;
  ChildProcess peer({"/usr/bin/python3", std::string(QM_DTLS_TEST_DIR) + "/aiortc_dtls_peer.py",
                     endpoint_is_client ? "server" : "client", colon_hex(ours.fingerprint),
                     std::to_string(sock.port())});
  auto ep =
      Endpoint::create(ours.certificate_der, ours.private_key_der, Clock::now(), Version::kDtls12);
  ASSERT_TRUE(ep);
  LoopbackRun run;
  ASSERT_TRUE(drive_loopback(**ep, sock, &peer, run, [&] {
    return field(peer.output(), "PORT") && field(peer.output(), "FINGERPRINT");
  })) << peer.output();
  sock.set_remote_port(std::stoi(*field(peer.output(), "PORT")));
  std::string their_fp = *field(peer.output(), "FINGERPRINT");
  std::erase(their_fp, ':');
  auto digest = base::hex_decode(their_fp);
  ASSERT_TRUE(digest && digest->size() == 32);
  base::Sha256Digest expected{};
  std::copy(digest->begin(), digest->end(), expected.begin());
  (*ep)->set_remote_fingerprint(expected);

  peer.write("GO\n");
  ASSERT_TRUE((*ep)->set_active(endpoint_is_client, Clock::now()));
  ASSERT_TRUE(
      drive_loopback(**ep, sock, &peer, run,
                     [&] { return run.connected && field(peer.output(), "KEYS").has_value(); }))
      << peer.output() << (run.error ? run.error->code + ": " + run.error->detail : "");
  EXPECT_EQ(field(peer.output(), "STATE"), "connected");
  ASSERT_TRUE(run.keys);
  EXPECT_EQ(run.keys->profile, SrtpProfile::kAes128CmSha1_80);
  EXPECT_EQ(*field(peer.output(), "KEYS"), base::hex_upper(run.keys->material.view()));
  ASSERT_TRUE(run.peer);
  EXPECT_EQ(run.peer->fingerprint, expected);

  ASSERT_TRUE((*ep)->send_application_data(base::as_bytes("hello-from-endpoint")));
  peer.write("SEND hello-from-aiortc\n");
  EXPECT_TRUE(drive_loopback(**ep, sock, &peer, run, [&] {
    return field(peer.output(), "DATA") == "hello-from-endpoint" && !run.received.empty();
  })) << peer.output();
  ASSERT_EQ(run.received.size(), 1u);
  EXPECT_EQ(std::string(run.received[0].begin(), run.received[0].end()), "hello-from-aiortc");
}

TEST(DtlsAiortcInterop, EndpointAsClient) {
  run_against_aiortc(true);
}

TEST(DtlsAiortcInterop, EndpointAsServer) {
  run_against_aiortc(false);
}

}  // namespace
}  // namespace webrtc::dtls
