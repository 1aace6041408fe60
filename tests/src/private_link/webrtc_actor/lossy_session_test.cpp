// Two real sessions whose every datagram passes a relay that drops 5% of them and delays the
// rest by 20 ms each way: the session opens, and a long run of frames arrives complete and in
// order, so retransmission and reordering repair everything that the path loses.

#include <gtest/gtest.h>

#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"
#include "tests/support/lossy_relay.hpp"

namespace quillmere::private_link::testing {
namespace {

constexpr int kFrames = 10000;

// Sizes vary so that frames share SCTP packets in changing ways.
std::string frame(int seq) {
  std::string text = "m" + std::to_string(seq) + ":";
  text.resize(text.size() + 24 + seq % 57, static_cast<char>('a' + seq % 26));
  return text;
}

TEST_F(Sessions, FramesArriveCompleteAndInOrderOverALossyPath) {
  testing_support::LossyRelay relay({.loss = 0.05, .delay = std::chrono::milliseconds(20)});
  create({{"sessionId", "lossy-a"}});
  create({{"sessionId", "lossy-b"}});
  Json offer = ok("createOffer", {v("lossy-a")});
  std::string routed_offer = testing_support::route_through(relay, offer["sdp"]);
  ASSERT_NE(routed_offer, offer["sdp"].get<std::string>()) << "no candidate to route";
  Json answer = ok("acceptOffer", {v("lossy-b"), v(routed_offer)});
  ok("acceptAnswer", {v("lossy-a"), v(testing_support::route_through(relay, answer["sdp"]))});
  ASSERT_TRUE(wait_event("lossy-a", "open"));
  ASSERT_TRUE(wait_event("lossy-b", "open"));

  for (int seq = 0; seq < kFrames; ++seq) {
    // A frame the stack could not take within its deadline was not sent; it is sent again.
    std::string failure;
    do {
      auto sent = call("sendData", {v("lossy-a"), v(frame(seq))});
      failure = sent ? "" : sent.error().message;
    } while (failure == "backpressure_timeout");
    ASSERT_EQ(failure, "") << "frame " << seq;
  }
  // Counted twice a second: a check on every event would copy the whole record each time.
  auto messages = events_of("lossy-b", "message");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (messages.size() < kFrames && std::chrono::steady_clock::now() < limit) {
    events->wait_for(events->values().size() + kFrames, std::chrono::milliseconds(500));
    messages = events_of("lossy-b", "message");
  }
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kFrames));
  for (int seq = 0; seq < kFrames; ++seq) {
    ASSERT_EQ(messages[seq]["data"], frame(seq)) << "frame " << seq;
  }
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(ok("closeSession", {v("lossy-a")}), true);
}

}  // namespace
}  // namespace quillmere::private_link::testing
