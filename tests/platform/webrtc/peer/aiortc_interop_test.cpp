// Our offer answered by an independent WebRTC implementation (aiortc, run by Debian's
// interpreter) over real UDP on 127.0.0.1, on the wall clock, with both descriptions passed
// through the system's profile.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"
#include "tests/platform/webrtc/peer/udp_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::peer {
namespace {

using namespace peer_testing;

std::optional<ChannelId> opened_id(const UdpPeer& us, const std::string& label) {
  for (const auto& e : us.events) {
    if (const auto* o = std::get_if<ChannelOpened>(&e); o && o->label == label) {
      return o->id;
    }
  }
  return std::nullopt;
}

// With the channel open: a greeting from aiortc, our message echoed; then our close ends
// aiortc's side too.
void talk_and_close(UdpPeer& us, AiortcPeer& aiortc, ChannelId channel) {
  ASSERT_TRUE(us.pc->write(channel, sctp::MessageKind::text,
                           base::as_bytes(std::string_view("hello from us"))));
  auto both = [&] {
    const auto t = us.texts();
    return std::find(t.begin(), t.end(), "hello from aiortc") != t.end() &&
           std::find(t.begin(), t.end(), "echo:hello from us") != t.end();
  };
  ASSERT_TRUE(us.run_until(both, std::chrono::seconds(30)));
  us.pc->close(Clock::now());
  us.run_until([&] { return us.pc->is_closed(); }, std::chrono::seconds(10));
  EXPECT_TRUE(us.has<Closed>());
  EXPECT_EQ(aiortc.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(AiortcInterop, AiortcAnswersOurOfferAndTextFlowsBothWays) {
  UdpPeer us;
  us.pc = make_peer(us.local());
  ASSERT_TRUE(us.pc);
  auto channel = us.pc->create_channel({.label = "quillmere-v1"});
  ASSERT_TRUE(channel);

  auto offer = us.pc->create_offer();
  ASSERT_TRUE(offer);
  auto sent = quillmere::private_link::normalize_local_sdp_with_options(*offer, "offer", false);
  ASSERT_TRUE(sent) << sent.error().code << " " << sent.error().detail;

  AiortcPeer aiortc(QM_AIORTC_PEER_SCRIPT, "answer");
  ASSERT_TRUE(aiortc.started());
  aiortc.send_description(sent->sdp);
  const std::string answer = aiortc.read_description("ANSWER", std::chrono::seconds(30));
  ASSERT_FALSE(answer.empty()) << "aiortc gave no answer";
  // As a session receives it: normalised by the answering side, validated by ours.
  auto normalised =
      quillmere::private_link::normalize_local_sdp_with_options(answer, "answer", false);
  ASSERT_TRUE(normalised) << normalised.error().code << "\n" << answer;
  auto fingerprint =
      quillmere::private_link::validate_center_sdp_with_options(normalised->sdp, "answer", false);
  ASSERT_TRUE(fingerprint) << fingerprint.error().code;
  const std::string remote = quillmere::private_link::rewrite_sdp_mids(normalised->sdp, sent->mids);
  ASSERT_TRUE(us.pc->accept_answer(remote, Clock::now()));

  ASSERT_TRUE(us.run_until([&] { return opened_id(us, "quillmere-v1").has_value(); },
                           std::chrono::seconds(30)))
      << "channel not open; ICE " << ice::to_string(us.pc->ice_state())
      << ", DTLS connected: " << us.pc->dtls_connected();
  EXPECT_EQ(opened_id(us, "quillmere-v1"), *channel);
  EXPECT_EQ(us.pc->remote_fingerprint(), *fingerprint);
  talk_and_close(us, aiortc, *channel);
}

TEST(AiortcInterop, WeAnswerAiortcsOfferAndTheAnnouncedChannelCarriesText) {
  UdpPeer us;
  us.pc = make_peer(us.local());
  ASSERT_TRUE(us.pc);
  AiortcPeer aiortc(QM_AIORTC_PEER_SCRIPT, "offer");
  ASSERT_TRUE(aiortc.started());
  const std::string offer = aiortc.read_description("OFFER", std::chrono::seconds(30));
  ASSERT_FALSE(offer.empty()) << "aiortc gave no offer";
  // aiortc's offer as the offering session would send it, checked as ours checks it.
  auto sent = quillmere::private_link::normalize_local_sdp_with_options(offer, "offer", false);
  ASSERT_TRUE(sent) << sent.error().code << "\n" << offer;
  auto fingerprint =
      quillmere::private_link::validate_center_sdp_with_options(sent->sdp, "offer", false);
  ASSERT_TRUE(fingerprint) << fingerprint.error().code;

  auto answer = us.pc->accept_offer(sent->sdp, Clock::now());
  ASSERT_TRUE(answer) << answer.error().code << " " << answer.error().detail;
  auto ours = quillmere::private_link::normalize_local_sdp_with_options(*answer, "answer", false);
  ASSERT_TRUE(ours) << ours.error().code << " " << ours.error().detail;
  ASSERT_TRUE(
      quillmere::private_link::validate_center_sdp_with_options(ours->sdp, "answer", false));
  aiortc.send_description(quillmere::private_link::rewrite_sdp_mids(ours->sdp, sent->mids));

  ASSERT_TRUE(us.run_until([&] { return opened_id(us, "quillmere-v1").has_value(); },
                           std::chrono::seconds(30)))
      << "channel not open; ICE " << ice::to_string(us.pc->ice_state())
      << ", DTLS connected: " << us.pc->dtls_connected();
  EXPECT_EQ(us.pc->remote_fingerprint(), *fingerprint);
  talk_and_close(us, aiortc, *opened_id(us, "quillmere-v1"));
}

}  // namespace
}  // namespace webrtc::peer
