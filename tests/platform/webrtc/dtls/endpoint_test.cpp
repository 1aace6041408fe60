#include "platform/webrtc/dtls/endpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/platform/webrtc/dtls/datagram_script.hpp"
#include "tests/platform/webrtc/dtls/endpoint_pair.hpp"

namespace webrtc::dtls {
namespace {

using testing::EndpointPair;
using testing::first_content_type;
using testing::make_test_identity;
using namespace std::chrono_literals;

base::Bytes text_bytes(const std::string& s) {
  return base::Bytes(s.begin(), s.end());
}

TEST(DtlsEndpoint, HandshakeExchangesDataAndAgreesOnSrtpKeys) {
  EndpointPair pair;
  ASSERT_TRUE(pair.handshake());
  auto& c = pair.client();
  auto& s = pair.server();
  EXPECT_FALSE(c.error.has_value());
  EXPECT_FALSE(s.error.has_value());

  ASSERT_TRUE(c.peer && s.peer);
  EXPECT_EQ(c.peer->der, s.identity.certificate_der);
  EXPECT_EQ(c.peer->fingerprint, s.identity.fingerprint);
  EXPECT_EQ(c.endpoint->peer_fingerprint(), s.identity.fingerprint);
  EXPECT_EQ(s.peer->der, c.identity.certificate_der);

  ASSERT_TRUE(c.keys && s.keys);
  EXPECT_EQ(c.keys->profile, SrtpProfile::kAes128CmSha1_80);
  EXPECT_EQ(c.keys->material.size(), 60u);
  EXPECT_TRUE(base::constant_time_equal(c.keys->material.view(), s.keys->material.view()));

  EXPECT_EQ(c.endpoint->is_active(), true);
  EXPECT_EQ(s.endpoint->is_active(), false);
  EXPECT_EQ(c.endpoint->protocol_version(), kDtls12WireVersion);

  ASSERT_TRUE(c.endpoint->send_application_data(text_bytes("ping")).has_value());
  ASSERT_TRUE(s.endpoint->send_application_data(text_bytes("pong")).has_value());
  ASSERT_TRUE(s.endpoint->send_application_data(text_bytes("again")).has_value());
  pair.pump();
  ASSERT_EQ(s.received.size(), 1u);
  EXPECT_EQ(s.received[0], text_bytes("ping"));
  ASSERT_EQ(c.received.size(), 2u);
  EXPECT_EQ(c.received[1], text_bytes("again"));
}

TEST(DtlsEndpoint, SrtpProfileFollowsTheOffers) {
  Config gcm_only;
  gcm_only.srtp_profiles = {SrtpProfile::kAeadAes256Gcm};
  EndpointPair pair(gcm_only);
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.client().keys);
  EXPECT_EQ(pair.client().keys->profile, SrtpProfile::kAeadAes256Gcm);
  EXPECT_EQ(pair.client().keys->material.size(), 88u);
  auto split =
      split_srtp_keying_material(SrtpProfile::kAeadAes256Gcm, pair.server().keys->material.view());
  ASSERT_TRUE(split);
  EXPECT_EQ(split->client_key.size(), 32u);
  EXPECT_EQ(split->server_salt.size(), 12u);
}

// Each row loses some datagrams; the handshake must still finish, driven only by the fake
// clock, and no datagram may exceed the MTU.
TEST(DtlsEndpoint, RetransmitsLostFlightsOnTheCallersClock) {
  struct Case {
    const char* name;
    std::size_t mtu;
    EndpointPair::DropRule drop;
    std::chrono::seconds min_time;
  };
  const Case cases[] = {
      {"first ClientHello lost", kDefaultMtu,
       [](bool from_client, std::size_t i, const base::Bytes&) { return from_client && i == 0; },
       1s},
      {"first eight server datagrams lost", kDefaultMtu,
       [](bool from_client, std::size_t, const base::Bytes&) {
         static int seen = 0;
         return !from_client && seen++ < 8;
       },
       1s},
      {"server's final flight lost", kDefaultMtu,
       [](bool from_client, std::size_t, const base::Bytes& d) {
         static int ccs = 0;
         return !from_client && first_content_type(d) == 20 && ccs++ == 0;
       },
       1s},
      {"small MTU with a quarter of all datagrams lost", 200,
       [rng = std::mt19937(7)](bool, std::size_t, const base::Bytes&) mutable {
         return rng() % 4 == 0;
       },
       0s},
      {"minimum MTU", kMinMtu, nullptr, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.mtu = c.mtu;
    EndpointPair pair(config);
    pair.set_drop(c.drop);
    const Instant start = pair.now();
    ASSERT_TRUE(pair.handshake(40s));
    EXPECT_GE(pair.now() - start, c.min_time);
    for (auto* side : {&pair.client(), &pair.server()}) {
      EXPECT_FALSE(side->error.has_value()) << side->error->code << ": " << side->error->detail;
      for (const auto& d : side->sent) {
        EXPECT_LE(d.size(), c.mtu);
      }
    }
    const auto max = pair.client().endpoint->max_application_data();
    ASSERT_GT(max, 0u);
    EXPECT_TRUE(pair.client().endpoint->send_application_data(base::Bytes(max, 7)).has_value());
    EXPECT_EQ(pair.client().endpoint->send_application_data(base::Bytes(max + 1, 7)).error().code,
              "dtls_record_too_large");
    pair.pump();
    ASSERT_EQ(pair.server().received.size(), 1u);
    EXPECT_LE(pair.client().sent.back().size(), c.mtu);
  }
}

TEST(DtlsEndpoint, ToleratesReorderedAndDuplicatedDatagrams) {
  for (auto [reverse, duplicate] : {std::pair{true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::to_string(reverse) + std::to_string(duplicate));
    Config small;
    small.mtu = 200;  // many datagrams per flight, so reversal matters
    EndpointPair pair(small);
    pair.set_reorder(reverse, duplicate);
    ASSERT_TRUE(pair.handshake(40s));
    EXPECT_FALSE(pair.client().error || pair.server().error);
    ASSERT_TRUE(pair.client().endpoint->send_application_data(text_bytes("a")));
    ASSERT_TRUE(pair.client().endpoint->send_application_data(text_bytes("b")));
    pair.pump();
    // DTLS drops replayed records (RFC 6347 §4.1.2.6); order is the link's.
    const std::vector<base::Bytes> expected = reverse
                                                  ? std::vector{text_bytes("b"), text_bytes("a")}
                                                  : std::vector{text_bytes("a"), text_bytes("b")};
    EXPECT_EQ(pair.server().received, expected);
  }
}

TEST(DtlsEndpoint, GivesUpAfterFourRetransmissions) {
  EndpointPair pair;
  pair.set_drop([](bool, std::size_t, const base::Bytes&) { return true; });
  const Instant start = pair.now();
  EXPECT_FALSE(pair.handshake(120s));
  ASSERT_TRUE(pair.client().error);
  EXPECT_EQ(pair.client().error->code, "dtls_handshake_timeout");
  EXPECT_EQ(pair.client().sent.size(), 5u);  // the ClientHello and four retransmissions
  // 1 + 2 + 4 + 8 + 16 seconds of back-off, all on the fake clock.
  EXPECT_EQ(pair.client().error_at - start, 31s);
  EXPECT_TRUE(pair.client().endpoint->is_closed());
}

TEST(DtlsEndpoint, HandshakeLimitEndsASlowHandshake) {
  Config config;
  config.handshake_timeout = 5s;
  EndpointPair pair(config);
  pair.set_drop([](bool, std::size_t, const base::Bytes&) { return true; });
  const Instant start = pair.now();
  EXPECT_FALSE(pair.handshake(120s));
  ASSERT_TRUE(pair.client().error);
  EXPECT_EQ(pair.client().error->code, "dtls_handshake_timeout");
  EXPECT_EQ(pair.client().error_at - start, 5s);
}

TEST(DtlsEndpoint, ServerHandshakeLimitStartsWithTheFirstDatagram) {
  EndpointPair pair;
  auto& s = *pair.server().endpoint;
  ASSERT_TRUE(s.set_active(false, pair.now()));
  // The client may still be looking for a path: a silent minute costs the server nothing.
  const Instant later = pair.now() + 60s;
  EXPECT_TRUE(s.handle_timeout(later));
  std::uint8_t buf[64];
  auto idle = s.poll_output(buf);
  ASSERT_TRUE(idle && std::holds_alternative<Timeout>(*idle));
  EXPECT_EQ(std::get<Timeout>(*idle).at, Instant::max());
  // Once the ClientHello is in, the 40 s limit runs.
  ASSERT_TRUE(pair.client().endpoint->set_active(true, later));
  std::vector<std::uint8_t> hello(2048);
  auto out = pair.client().endpoint->poll_output(hello);
  ASSERT_TRUE(out && std::holds_alternative<Transmit>(*out));
  ASSERT_TRUE(s.handle_datagram(base::ByteView(hello).first(std::get<Transmit>(*out).size), later));
  auto status = s.handle_timeout(later + 40s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "dtls_handshake_timeout");
}

TEST(DtlsEndpoint, RefusesAPeerWhoseFingerprintDiffers) {
  for (bool client_checks_wrong : {true, false}) {
    SCOPED_TRACE(client_checks_wrong ? "client expects another server" : "server expects another");
    EndpointPair pair;
    auto& checker = client_checks_wrong ? pair.client() : pair.server();
    auto& other = client_checks_wrong ? pair.server() : pair.client();
    checker.endpoint->set_remote_fingerprint(make_test_identity().fingerprint);
    EXPECT_FALSE(pair.handshake(60s));
    ASSERT_TRUE(checker.error);
    EXPECT_EQ(checker.error->code, "dtls_fingerprint_mismatch");
    EXPECT_NE(checker.error->detail.find("fingerprint"), std::string::npos);
    EXPECT_FALSE(checker.connected);
    EXPECT_FALSE(checker.peer.has_value());
    EXPECT_TRUE(checker.endpoint->is_closed());
    // The peer hears a fatal alert and fails too, before any application data could flow.
    ASSERT_TRUE(other.error);
    EXPECT_EQ(other.error->code, "dtls_handshake_failed");
    EXPECT_EQ(checker.endpoint->send_application_data(text_bytes("x")).error().code, "dtls_closed");
  }
}

TEST(DtlsEndpoint, WithoutARemoteFingerprintTheHandshakeFails) {
  EndpointPair pair;
  const auto& id = pair.server().identity;
  auto ep = Endpoint::create(id.certificate_der, id.private_key_der, pair.now(), Version::kDtls12);
  ASSERT_TRUE(ep);
  pair.server().endpoint = std::move(*ep);  // never told the client's fingerprint
  EXPECT_FALSE(pair.handshake(60s));
  ASSERT_TRUE(pair.server().error);
  EXPECT_EQ(pair.server().error->code, "dtls_fingerprint_mismatch");
}

TEST(DtlsEndpoint, CloseNotifyClosesBothSides) {
  EndpointPair pair;
  ASSERT_TRUE(pair.handshake());
  auto& c = *pair.client().endpoint;
  auto& s = *pair.server().endpoint;
  c.close();
  EXPECT_TRUE(c.is_closing());
  EXPECT_FALSE(c.is_closed());
  pair.pump();
  EXPECT_TRUE(c.is_closed());
  EXPECT_TRUE(s.is_closed());
  EXPECT_FALSE(pair.client().error || pair.server().error);
  EXPECT_EQ(s.send_application_data(text_bytes("late")).error().code, "dtls_closed");
  EXPECT_TRUE(s.handle_datagram(text_bytes("ignored"), pair.now()).has_value());
}

TEST(DtlsEndpoint, CallerErrorsLeaveTheEndpointUsable) {
  EndpointPair pair;
  auto& c = *pair.client().endpoint;
  auto& s = *pair.server().endpoint;
  EXPECT_EQ(s.handle_datagram(text_bytes("hello"), pair.now()).error().code, "dtls_role_not_set");
  EXPECT_EQ(c.send_application_data(text_bytes("early")).error().code, "dtls_not_connected");
  pair.start();
  EXPECT_EQ(c.set_active(false, pair.now()).error().code, "dtls_role_already_set");
  EXPECT_TRUE(c.set_active(true, pair.now()).has_value());
  std::uint8_t tiny[8];
  EXPECT_EQ(c.poll_output(tiny).error().code, "dtls_buffer_too_small");
  EXPECT_EQ(s.handle_datagram(base::Bytes(20000, 22), pair.now()).error().code,
            "dtls_datagram_too_large");
  // Garbage is dropped silently, as DTLS requires (RFC 6347 §4.1.2.7).
  EXPECT_TRUE(s.handle_datagram(base::Bytes(100, 0x16), pair.now()).has_value());
  ASSERT_TRUE(
      pair.run_until([&] { return pair.client().connected && pair.server().connected; }, 60s));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(c.send_application_data(text_bytes("q")).has_value());
  }
  EXPECT_EQ(c.send_application_data(text_bytes("q")).error().code, "dtls_send_queue_full");
  pair.pump();
  EXPECT_EQ(pair.server().received.size(), 10u);
}

TEST(DtlsEndpoint, CreationChecksItsInputs) {
  const auto id = make_test_identity();
  const auto other = make_test_identity();
  struct Case {
    const char* name;
    base::Bytes cert;
    base::Bytes key;
    Version version;
    std::size_t mtu;
    std::string code;
  };
  base::Bytes truncated(id.certificate_der.begin(), id.certificate_der.end() - 1);
  const Case cases[] = {
      {"mtu below 64", id.certificate_der, id.private_key_der, Version::kDtls12, 63,
       "dtls_config_invalid"},
      {"DTLS 1.3", id.certificate_der, id.private_key_der, Version::kDtls13, 1150,
       "dtls_version_unsupported"},
      {"truncated certificate", truncated, id.private_key_der, Version::kDtls12, 1150,
       "dtls_bad_certificate"},
      {"key of another certificate", id.certificate_der, other.private_key_der, Version::kDtls12,
       1150, "dtls_bad_private_key"},
      {"garbage key", id.certificate_der, base::Bytes(40, 1), Version::kDtls12, 1150,
       "dtls_bad_private_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.mtu = c.mtu;
    auto ep = Endpoint::create(c.cert, c.key, Instant{}, c.version, config);
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().code, c.code);
  }
  auto automatic =
      Endpoint::create(id.certificate_der, id.private_key_der, Instant{}, Version::kAuto);
  ASSERT_TRUE(automatic);
  EXPECT_FALSE((*automatic)->protocol_version().has_value());
}

}  // namespace
}  // namespace webrtc::dtls

namespace webrtc::dtls {
namespace {

base::Bytes read_fixture(const std::string& name) {
  std::ifstream f(std::string(QM_TEST_DATA_DIR) + "/dtls/handshake/" + name, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(f), {});
}

struct ServerUnderTest {
  static inline const testing::TestIdentity id = make_test_identity("server");
  std::unique_ptr<Endpoint> ep;
  std::vector<base::Bytes> sent;
  ServerUnderTest() {
    ep = std::move(
        *Endpoint::create(id.certificate_der, id.private_key_der, Instant{}, Version::kDtls12));
    ep->set_remote_fingerprint(id.fingerprint);
    EXPECT_TRUE(ep->set_active(false, Instant{}));
  }
  base::Status feed(base::ByteView d) {
    auto status = ep->handle_datagram(d, Instant{});
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      auto out = ep->poll_output(buf);
      if (!out || !std::holds_alternative<Transmit>(*out)) {
        break;
      }
      sent.emplace_back(buf.begin(), buf.begin() + std::get<Transmit>(*out).size);
    }
    return status;
  }
};

// The recorded flights are the fuzzer's seeds; here they pin down the server's answers.
TEST(DtlsEndpoint, ServerAnswersRecordedClientFlights) {
  const base::Bytes hello = read_fixture("client_hello.bin");
  const auto hello_datagrams = testing::split_datagram_script(hello);
  ASSERT_EQ(hello_datagrams.size(), 1u);
  {
    ServerUnderTest s;
    ASSERT_TRUE(s.feed(hello_datagrams[0]));
    ASSERT_FALSE(s.sent.empty());
    EXPECT_EQ(testing::first_content_type(s.sent[0]), 22);
  }
  // Every truncation of the ClientHello is dropped without an answer or an error.
  for (std::size_t len = 0; len < hello_datagrams[0].size(); ++len) {
    SCOPED_TRACE(len);
    ServerUnderTest s;
    EXPECT_TRUE(s.feed(hello_datagrams[0].first(len)));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_FALSE(s.ep->is_closed());
  }
  // The recorded second flight carries a client certificate this server was not told about:
  // the handshake fails on the fingerprint and the endpoint closes after its alert.
  ServerUnderTest s;
  std::optional<base::Error> error;
  const base::Bytes flights = read_fixture("client_flights.bin");
  for (base::ByteView d : testing::split_datagram_script(flights)) {
    if (auto status = s.feed(d); !status && !error) {
      error = status.error();
    }
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "dtls_fingerprint_mismatch");
  EXPECT_TRUE(s.ep->is_closed());
  EXPECT_EQ(testing::first_content_type(s.sent.back()), 21);  // the alert
}

}  // namespace
}  // namespace webrtc::dtls
