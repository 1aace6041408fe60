// Two of our peer connections over an in-memory network on the fake clock, with the SDP they
// exchange passed through the system's profile as a real session does.

#include "platform/webrtc/peer/peer_connection.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/peer/fingerprint.hpp"
#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"
#include "tests/platform/webrtc/peer/network.hpp"

namespace webrtc::peer {
namespace {

using testing::fake_now;
using testing::Network;

const auto kAddressA = *ice::SocketAddress::parse("192.0.2.1:40000");
const auto kAddressB = *ice::SocketAddress::parse("192.0.2.2:50000");

base::Bytes text(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

std::string replace_line(std::string sdp, std::string_view prefix, const std::string& line) {
  const std::size_t at = sdp.find(prefix);
  EXPECT_NE(at, std::string::npos) << prefix;
  if (at == std::string::npos) {
    return sdp;
  }
  const std::size_t end = sdp.find("\r\n", at);
  return sdp.replace(at, end - at, line);
}

class PeerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    build(net.a, kAddressA, {});
    build(net.b, kAddressB, {});
  }

  static void build(testing::Peer& peer, const ice::SocketAddress& host, PeerConfig config) {
    PeerConfig base = testing::make_config(host);
    base.statistics_interval = config.statistics_interval;
    auto pc = PeerConnection::create(std::move(base), fake_now());
    ASSERT_TRUE(pc) << pc.error().code << " " << pc.error().detail;
    peer.pc = std::move(*pc);
    peer.addresses = {host};
  }

  // Offer from a, answer from b, each side's text through the profile the way sessions send
  // and check descriptions. Returns the fingerprints the validators found.
  std::pair<std::string, std::string> exchange(
      const std::function<std::string(std::string)>& edit_answer = {}) {
    auto offer = net.a.pc->create_offer();
    EXPECT_TRUE(offer) << offer.error().code;
    auto sent_offer =
        quillmere::private_link::normalize_local_sdp_with_options(*offer, "offer", false);
    EXPECT_TRUE(sent_offer) << sent_offer.error().code << " " << sent_offer.error().detail;
    auto offer_fp =
        quillmere::private_link::validate_center_sdp_with_options(sent_offer->sdp, "offer", false);
    EXPECT_TRUE(offer_fp) << offer_fp.error().code << " " << offer_fp.error().detail;

    auto answer = net.b.pc->accept_offer(sent_offer->sdp, fake_now());
    EXPECT_TRUE(answer) << answer.error().code << " " << answer.error().detail;
    auto sent_answer =
        quillmere::private_link::normalize_local_sdp_with_options(*answer, "answer", false);
    EXPECT_TRUE(sent_answer) << sent_answer.error().code << " " << sent_answer.error().detail;
    std::string received = edit_answer ? edit_answer(sent_answer->sdp) : sent_answer->sdp;
    auto answer_fp =
        quillmere::private_link::validate_center_sdp_with_options(received, "answer", false);
    EXPECT_TRUE(answer_fp) << answer_fp.error().code << " " << answer_fp.error().detail;
    auto accepted = net.a.pc->accept_answer(received, fake_now());
    EXPECT_TRUE(accepted) << accepted.error().code << " " << accepted.error().detail;
    return {offer_fp.value_or(""), answer_fp.value_or("")};
  }

  Network net;
};

TEST_F(PeerPair, ChannelsOpenAndCarryTextBothWaysAfterTheProfileExchange) {
  auto business = net.a.pc->create_channel({.label = "quillmere-v1"});
  ASSERT_TRUE(business);
  const auto [offer_fp, answer_fp] = exchange();
  EXPECT_EQ(offer_fp, net.a.pc->local_fingerprint());
  EXPECT_EQ(answer_fp, net.b.pc->local_fingerprint());

  ASSERT_TRUE(
      net.run_until([&] { return net.a.opened("quillmere-v1") && net.b.opened("quillmere-v1"); }));
  EXPECT_EQ(net.a.opened("quillmere-v1")->id, *business);
  for (auto* p : {&net.a, &net.b}) {
    const auto states = p->all<IceStateChanged>();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state, ice::ConnectionState::connected);
    const auto pairs = p->all<SelectedPairChanged>();
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.back().local.type, ice::CandidateType::host);
    EXPECT_EQ(pairs.back().remote.type, ice::CandidateType::host);
  }
  // Each side saw the other's certificate, as the other's description announced it.
  ASSERT_EQ(net.a.all<DtlsConnected>().size(), 1u);
  EXPECT_EQ(net.a.all<DtlsConnected>()[0].remote_fingerprint, answer_fp);
  EXPECT_EQ(net.b.all<DtlsConnected>()[0].remote_fingerprint, offer_fp);
  EXPECT_EQ(net.b.pc->remote_fingerprint(), offer_fp);
  // The answerer opened DTLS, so the offerer's channel got an odd stream id (RFC 8832 §6).
  EXPECT_EQ(*net.a.pc->channel(*business)->config.stream_id % 2, 1);

  const ChannelId b_id = net.b.opened("quillmere-v1")->id;
  ASSERT_EQ(*net.a.pc->write(*business, sctp::MessageKind::text, text("hello from a")),
            sctp::WriteOutcome::accepted);
  ASSERT_EQ(*net.b.pc->write(b_id, sctp::MessageKind::text, text("hello from b")),
            sctp::WriteOutcome::accepted);
  ASSERT_TRUE(net.run_until([&] { return !net.a.texts().empty() && !net.b.texts().empty(); }));
  EXPECT_EQ(net.a.texts(), std::vector<std::string>{"hello from b"});
  EXPECT_EQ(net.b.texts(), std::vector<std::string>{"hello from a"});
  EXPECT_EQ(net.b.all<ChannelMessage>()[0].kind, sctp::MessageKind::text);

  // A channel made after the exchange by the answerer reaches the offerer too.
  auto late = net.b.pc->create_channel({.label = "late", .protocol = "p"});
  ASSERT_TRUE(late);
  ASSERT_TRUE(net.run_until([&] { return net.a.opened("late").has_value(); }));
  EXPECT_EQ(net.a.opened("late")->protocol, "p");

  // Closing sends SHUTDOWN and close_notify; the peer ends its side too.
  net.a.pc->close(fake_now());
  EXPECT_TRUE(net.a.pc->is_closing());
  ASSERT_TRUE(net.run_until([&] { return !net.b.all<Closed>().empty(); }));
  EXPECT_EQ(net.a.all<Closed>().at(0).reason, "closed");
  EXPECT_EQ(net.b.all<Closed>().at(0).reason, "shutdown");
  EXPECT_TRUE(net.a.pc->is_closed() && net.b.pc->is_closed());
  EXPECT_FALSE(net.a.pc->write(*business, sctp::MessageKind::text, text("late")));
}

TEST_F(PeerPair, WrongRemoteFingerprintFailsTheHandshakeAndOpensNothing) {
  ASSERT_TRUE(net.a.pc->create_channel({.label = "quillmere-v1"}));
  // The answer announces a certificate other than the one b presents.
  const std::string other =
      format_sha256_fingerprint(base::sha256(testing::make_certificate().certificate_der));
  exchange([&](std::string sdp) {
    return replace_line(sdp, "a=fingerprint:", "a=fingerprint:" + other);
  });
  ASSERT_TRUE(net.run_until([&] { return !net.a.all<Failed>().empty(); }));
  const Failed failed = net.a.all<Failed>()[0];
  EXPECT_EQ(failed.code, "dtls_fingerprint_mismatch");
  EXPECT_NE(failed.detail.find("fingerprint"), std::string::npos);
  EXPECT_EQ(net.a.all<Closed>().at(0).reason, "dtls_fingerprint_mismatch");
  EXPECT_TRUE(net.a.pc->is_closed());
  EXPECT_FALSE(net.a.pc->poll_timeout());
  net.run_until([&] { return net.b.pc->is_closed(); }, std::chrono::seconds(5));
  for (auto* p : {&net.a, &net.b}) {
    EXPECT_TRUE(p->all<ChannelOpened>().empty());
  }
  EXPECT_TRUE(net.a.all<DtlsConnected>().empty());
}

// An offerer that insists on opening DTLS itself (RFC 8842 §5.2) gets a passive answer; the
// roles then swap and the stream-id parity with them.
TEST_F(PeerPair, AnActiveOfferGetsAPassiveAnswerAndTheOffererOpensDtls) {
  auto channel = net.a.pc->create_channel({.label = "quillmere-v1"});
  ASSERT_TRUE(channel);
  auto offer = net.a.pc->create_offer();
  ASSERT_TRUE(offer);
  auto answer =
      net.b.pc->accept_offer(replace_line(*offer, "a=setup:", "a=setup:active"), fake_now());
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("a=setup:passive\r\n"), std::string::npos);
  ASSERT_TRUE(net.a.pc->accept_answer(*answer, fake_now()));
  ASSERT_TRUE(
      net.run_until([&] { return net.a.opened("quillmere-v1") && net.b.opened("quillmere-v1"); }));
  EXPECT_EQ(*net.a.pc->channel(*channel)->config.stream_id % 2, 0);
}

// DTLS repairs a lost flight on the fake clock (RFC 6347 §4.2.4): its timer reaches the
// owner through poll_timeout.
TEST_F(PeerPair, LostHandshakeFlightsAreSentAgain) {
  ASSERT_TRUE(net.a.pc->create_channel({.label = "quillmere-v1"}));
  int lost = 0;
  net.a.drop = [&lost](const ice::Transmit& t) {
    const bool handshake = !t.bytes.empty() && t.bytes[0] == 22;
    return handshake && lost++ < 2;
  };
  exchange();
  ASSERT_TRUE(net.run_until([&] { return net.b.opened("quillmere-v1").has_value(); }));
  EXPECT_GT(lost, 2);  // two dropped, later ones let through
}

// The answerer's first flight reaches the offerer while the offerer's pair is still being
// checked (its nomination answers are held back here). Kept until the pair is selected, the
// flight is answered then, not a resend timer later.
TEST_F(PeerPair, AFlightFromAPairStillBeingCheckedIsAnsweredOnceThePairIsSelected) {
  ASSERT_TRUE(net.a.pc->create_channel({.label = "quillmere-v1"}));
  const Instant hold_until = fake_now() + std::chrono::milliseconds(300);
  std::optional<Instant> first_flight;
  int successes = 0;
  net.a.drop = [&](const ice::Transmit& t) {
    if (!t.bytes.empty() && t.bytes[0] == 22 && !first_flight) {
      first_flight = fake_now();
    }
    const bool success = t.bytes.size() > 1 && t.bytes[0] == 0x01 && t.bytes[1] == 0x01;
    return success && ++successes > 1 && fake_now() < hold_until;
  };
  exchange();
  std::optional<Instant> selected;
  ASSERT_TRUE(net.run_until([&] {
    if (!selected && !net.a.all<SelectedPairChanged>().empty()) {
      selected = fake_now();
    }
    return net.a.opened("quillmere-v1").has_value();
  }));
  ASSERT_TRUE(first_flight && selected);
  EXPECT_LT(*first_flight, *selected);  // the flight was early
  EXPECT_LT(fake_now() - *selected, std::chrono::milliseconds(500));
}

TEST_F(PeerPair, ThePeersMaximumMessageSizeLimitsWrites) {
  auto channel = net.a.pc->create_channel({.label = "quillmere-v1"});
  ASSERT_TRUE(channel);
  exchange([](std::string sdp) {
    return replace_line(sdp, "a=max-message-size:", "a=max-message-size:1000");
  });
  ASSERT_TRUE(net.run_until([&] { return net.a.opened("quillmere-v1").has_value(); }));
  const base::Bytes big(1001, 'x');
  auto refused = net.a.pc->write(*channel, sctp::MessageKind::binary, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "message_too_large");
  EXPECT_EQ(*net.a.pc->write(*channel, sctp::MessageKind::binary, base::ByteView(big.data(), 1000)),
            sctp::WriteOutcome::accepted);
  ASSERT_TRUE(net.run_until([&] { return !net.b.all<ChannelMessage>().empty(); }));
  EXPECT_EQ(net.b.all<ChannelMessage>()[0].data.size(), 1000u);
}

TEST_F(PeerPair, AnUnreachablePeerFailsIce) {
  ASSERT_TRUE(net.a.pc->create_channel({.label = "quillmere-v1"}));
  exchange();
  // Nothing reaches b: a's checks go unanswered, and so do its answers to b's checks.
  net.b.unreachable = true;
  ASSERT_TRUE(net.run_until([&] { return net.a.pc->is_closed(); }));
  EXPECT_EQ(net.a.all<Failed>().at(0).code, "ice_failed");
  EXPECT_EQ(net.a.all<Closed>().at(0).reason, "ice_failed");
  EXPECT_EQ(net.a.all<IceStateChanged>().back().state, ice::ConnectionState::failed);
  EXPECT_TRUE(net.a.all<DtlsConnected>().empty());
}

TEST_F(PeerPair, StatisticsReportTheSelectedPair) {
  build(net.a, kAddressA, {.statistics_interval = std::chrono::milliseconds(500)});
  exchange();
  ASSERT_TRUE(net.run_until([&] {
    for (const auto& s : net.a.all<Statistics>()) {
      if (s.selected_pair && s.dtls_connected) {
        return true;
      }
    }
    return false;
  }));
  const auto stats = net.a.all<Statistics>();
  EXPECT_EQ(stats.back().selected_pair->local.address, kAddressA);
  EXPECT_EQ(stats.back().selected_pair->remote.address, kAddressB);
  EXPECT_TRUE(net.b.all<Statistics>().empty());
}

TEST_F(PeerPair, DescriptionStepsOutOfOrderOrUnfitAreRefused) {
  EXPECT_EQ(net.a.pc->accept_answer("v=0\r\n", fake_now()).error().code, "peer_wrong_state");
  auto offer = net.a.pc->create_offer();
  ASSERT_TRUE(offer);
  // A peer that offers too (glare) cannot be answered while our offer is pending.
  EXPECT_EQ(net.a.pc->accept_offer(*offer, fake_now()).error().code, "peer_wrong_state");
  EXPECT_EQ(
      net.b.pc->accept_offer(replace_line(*offer, "a=sctp-port:", "a=sctp-port:5001"), fake_now())
          .error()
          .code,
      "sdp_unsupported_port");
  auto answer = net.b.pc->accept_offer(*offer, fake_now());
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("a=setup:active\r\n"), std::string::npos);
  EXPECT_EQ(net.b.pc->create_offer().error().code, "peer_wrong_state");
  // An answer may not leave the role open; the offer stays pending for a proper one.
  EXPECT_EQ(
      net.a.pc->accept_answer(replace_line(*answer, "a=setup:", "a=setup:actpass"), fake_now())
          .error()
          .code,
      "sdp_setup_conflict");
  EXPECT_TRUE(net.a.pc->accept_answer(*answer, fake_now()));
  EXPECT_EQ(net.a.pc->accept_answer(*answer, fake_now()).error().code, "peer_wrong_state");
}

TEST(PeerConnectionCreate, RefusesIncompleteConfigurations) {
  PeerConfig no_crypto = testing::make_config(kAddressA);
  no_crypto.crypto.reset();
  EXPECT_EQ(PeerConnection::create(std::move(no_crypto), fake_now()).error().code,
            "peer_invalid_config");
  PeerConfig no_cert = testing::make_config(kAddressA);
  no_cert.certificate = {};
  EXPECT_EQ(PeerConnection::create(std::move(no_cert), fake_now()).error().code,
            "peer_invalid_config");
  PeerConfig tcp = testing::make_config(kAddressA);
  tcp.local_candidates[0].transport = "tcp";
  EXPECT_EQ(PeerConnection::create(std::move(tcp), fake_now()).error().code,
            "ice_candidate_unsupported");
}

}  // namespace
}  // namespace webrtc::peer
