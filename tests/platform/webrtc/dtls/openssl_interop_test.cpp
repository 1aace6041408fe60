// The endpoint against the openssl command-line DTLS 1.2 client and server over real UDP on
// loopback: handshake in both roles, use_srtp, exported keys, data both ways, fingerprint refusal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/hex.hpp"
#include "platform/webrtc/dtls/endpoint.hpp"
#include "tests/platform/webrtc/dtls/loopback_peer.hpp"
#include "tests/platform/webrtc/dtls/test_identity.hpp"

namespace webrtc::dtls {
namespace {

using namespace testing;

struct Files {
  TestIdentity ours = make_test_identity("endpoint");
  TestIdentity theirs = make_test_identity("openssl");
  std::string cert =
      ::testing::TempDir() + "/openssl_peer_cert." + std::to_string(::getpid()) + ".pem";
  std::string key =
      ::testing::TempDir() + "/openssl_peer_key." + std::to_string(::getpid()) + ".pem";
  Files() { write_pem_files(theirs, cert, key); }
};

std::vector<std::string> peer_args(const Files& f, std::vector<std::string> head) {
  for (const char* a : {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                        "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"}) {
    head.emplace_back(a);
  }
  for (const std::string& a : {std::string("-cert"), f.cert, std::string("-key"), f.key}) {
    head.push_back(a);
  }
  return head;
}

std::string received_text(const LoopbackRun& run) {
  std::string text;
  for (const auto& r : run.received) {
    text.append(r.begin(), r.end());
  }
  return text;
}

void expect_session(Endpoint& ep, UdpSocket& sock, ChildProcess& peer, const Files& f) {
  LoopbackRun run;
  ASSERT_TRUE(drive_loopback(ep, sock, &peer, run,
                             [&] {
                               return run.connected &&
                                      peer.output().find("Keying material: ") != std::string::npos;
                             }))
      << peer.output() << (run.error ? run.error->code + ": " + run.error->detail : "");
  ASSERT_FALSE(run.error);
  ASSERT_TRUE(run.peer);
  EXPECT_EQ(run.peer->der, f.theirs.certificate_der);
  ASSERT_TRUE(run.keys);
  EXPECT_EQ(run.keys->profile, SrtpProfile::kAes128CmSha1_80);
  EXPECT_NE(peer.output().find("Keying material: " + base::hex_upper(run.keys->material.view())),
            std::string::npos)
      << peer.output();

  ASSERT_TRUE(ep.send_application_data(base::as_bytes("hello-from-endpoint\n")));
  peer.write("reply-from-openssl\n");
  EXPECT_TRUE(drive_loopback(ep, sock, &peer, run, [&] {
    return peer.output().find("hello-from-endpoint") != std::string::npos &&
           received_text(run).find("reply-from-openssl") != std::string::npos;
  })) << peer.output();
}

TEST(DtlsOpenSslInterop, ClientAgainstOpenSslServer) {
  Files f;
  const int port = free_udp_port();
  ChildProcess server(peer_args(
      f, {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-Verify", "1"}));
  UdpSocket sock;
  sock.set_remote_port(port);
  auto ep = Endpoint::create(f.ours.certificate_der, f.ours.private_key_der, Clock::now(),
                             Version::kDtls12);
  ASSERT_TRUE(ep);
  (*ep)->set_remote_fingerprint(f.theirs.fingerprint);
  // Wait for the server's listening socket before the first ClientHello; a lost first flight
  // would also be recovered by retransmission, this only saves a second.
  LoopbackRun idle;
  drive_loopback(**ep, sock, &server, idle,
                 [&] { return server.output().find("ACCEPT") != std::string::npos; });
  ASSERT_TRUE((*ep)->set_active(true, Clock::now()));
  expect_session(**ep, sock, server, f);
  // The server's client-certificate check saw ours.
  EXPECT_EQ(server.output().find("no client certificate"), std::string::npos);
}

TEST(DtlsOpenSslInterop, ServerForOpenSslClient) {
  Files f;
  UdpSocket sock;
  auto ep = Endpoint::create(f.ours.certificate_der, f.ours.private_key_der, Clock::now(),
                             Version::kDtls12);
  ASSERT_TRUE(ep);
  (*ep)->set_remote_fingerprint(f.theirs.fingerprint);
  ASSERT_TRUE((*ep)->set_active(false, Clock::now()));
  ChildProcess client(peer_args(
      f, {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(sock.port())}));
  expect_session(**ep, sock, client, f);
  // Our first suite and first group win over the client's own order.
  EXPECT_NE(client.output().find("ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos)
      << client.output();
  EXPECT_NE(client.output().find("Server Temp Key: X25519"), std::string::npos);
  (*ep)->close();
  LoopbackRun run;
  EXPECT_TRUE(drive_loopback(**ep, sock, &client, run, [&] { return (*ep)->is_closed(); }));
}

TEST(DtlsOpenSslInterop, ServerRefusesAClientWithoutCertificate) {
  Files f;
  UdpSocket sock;
  auto ep = Endpoint::create(f.ours.certificate_der, f.ours.private_key_der, Clock::now(),
                             Version::kDtls12);
  ASSERT_TRUE(ep);
  (*ep)->set_remote_fingerprint(f.theirs.fingerprint);
  ASSERT_TRUE((*ep)->set_active(false, Clock::now()));
  ChildProcess client(
      {"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(sock.port())});
  LoopbackRun run;
  EXPECT_TRUE(drive_loopback(**ep, sock, &client, run, [&] { return run.error.has_value(); }));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code, "dtls_handshake_failed");
  EXPECT_FALSE(run.connected);
}

TEST(DtlsOpenSslInterop, RefusesAnOpenSslServerWithAnotherFingerprint) {
  Files f;
  const int port = free_udp_port();
  ChildProcess server(
      peer_args(f, {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)}));
  UdpSocket sock;
  sock.set_remote_port(port);
  auto ep = Endpoint::create(f.ours.certificate_der, f.ours.private_key_der, Clock::now(),
                             Version::kDtls12);
  ASSERT_TRUE(ep);
  (*ep)->set_remote_fingerprint(make_test_identity().fingerprint);
  LoopbackRun run;
  drive_loopback(**ep, sock, &server, run,
                 [&] { return server.output().find("ACCEPT") != std::string::npos; });
  ASSERT_TRUE((*ep)->set_active(true, Clock::now()));
  EXPECT_TRUE(drive_loopback(**ep, sock, &server, run, [&] { return run.error.has_value(); }));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code, "dtls_fingerprint_mismatch");
  EXPECT_FALSE(run.connected);
}

}  // namespace
}  // namespace webrtc::dtls
