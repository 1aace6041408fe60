// Sessions created through PrivateLinkNative against two independent WebRTC implementations
// run by node (a libwebrtc binding and werift), in both offer directions, directly on loopback
// and relay-only through a coturn server started by the test. Each run opens the channel,
// sends 1,000 numbered messages of mixed sizes both ways (checked for content and order) and
// closes cleanly on both sides.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tests/platform/webrtc/stun/testing/coturn.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace quillmere::private_link::testing {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using webrtc::testing::Coturn;

// The same messages as webrtc_peer.mjs builds.
constexpr int kMessages = 1000;
std::string message(const std::string& side, int i) {
  constexpr std::size_t kSizes[] = {1,    17,    100,   1199,  1200,  1500,
                                    4096, 16383, 16384, 32768, 65535, 65536};
  const std::size_t size = kSizes[static_cast<std::size_t>(i) % std::size(kSizes)];
  std::string text = (side + ":" + std::to_string(i) + ":").substr(0, size);
  text.append(size - text.size(), static_cast<char>('a' + i % 26));
  return text;
}

struct Run {
  const char* library;
  bool we_offer;
  bool relay;
};

void PrintTo(const Run& run, std::ostream* out) {
  *out << run.library << (run.we_offer ? " answering" : " offering")
       << (run.relay ? ", relay" : "");
}

std::string name(const ::testing::TestParamInfo<Run>& info) {
  return std::string(info.param.library) + (info.param.we_offer ? "AnswersOurOffer" : "Offers") +
         (info.param.relay ? "ThroughRelay" : "");
}

struct NodeSessions : Sessions, ::testing::WithParamInterface<Run> {
  NodeSessions() : turn({"--lt-cred-mech", "--user=u:p", "--realm=r", "--allow-loopback-peers"}) {}

  std::vector<std::string> peer_command() {
    std::vector<std::string> argv = {"node", QM_NODE_WEBRTC_PEER, GetParam().library,
                                     GetParam().we_offer ? "answer" : "offer"};
    if (GetParam().relay) {
      argv.insert(argv.end(), {"turn:" + turn.address().to_string(), "u", "p"});
    }
    return argv;
  }
  Json options() {
    Json o = {{"sessionId", "a"}};
    if (GetParam().relay) {
      o["iceTransportPolicy"] = "relay";
      o["iceServers"] = {{{"urls", {"turn:" + turn.address().to_string() + "?transport=tcp"}},
                          {"username", "u"},
                          {"credential", "p"}}};
    }
    return o;
  }

  // The peer's next line that starts with `prefix` (rest of it), skipping other lines; a
  // "FAIL" line ends the wait.
  static std::optional<std::string> expect(ChildProcess& peer, const std::string& prefix) {
    while (auto line = peer.read_line(60s)) {
      if (line->rfind(prefix, 0) == 0) {
        return line->substr(prefix.size());
      }
      if (line->rfind("FAIL", 0) == 0) {
        ADD_FAILURE() << "peer: " << *line;
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "peer said no " << prefix;
    return std::nullopt;
  }

  std::size_t messages_received() {
    std::size_t n = 0;
    for (const auto& e : events->json_values()) {
      n += e["sessionId"] == "a" && e["event"] == "message";
    }
    return n;
  }

  Coturn turn;
};

TEST_P(NodeSessions, OpenExchangeAThousandMessagesAndClose) {
  if (GetParam().relay) {
    ASSERT_TRUE(turn.started() && turn.wait_ready());
  }
  ChildProcess peer(peer_command());
  ASSERT_TRUE(peer.started());
  const auto began = std::chrono::steady_clock::now();
  if (GetParam().we_offer) {
    create(options());
    Json offer = ok("createOffer", {v("a")});
    peer.write(Json(offer["sdp"]).dump() + "\n");
    auto answer = expect(peer, "ANSWER ");
    ASSERT_TRUE(answer);
    ok("acceptAnswer", {v("a"), v(Json::parse(*answer))});
  } else {
    auto offer = expect(peer, "OFFER ");
    ASSERT_TRUE(offer);
    create(options());
    Json answer = ok("acceptOffer", {v("a"), v(Json::parse(*offer))});
    peer.write(Json(answer["sdp"]).dump() + "\n");
  }
  auto opened = wait_event("a", "open");
  ASSERT_TRUE(opened);
  // Reported, never asserted: how long set-up took from the session's creation.
  std::cout << "createSession to open: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms\n";
  EXPECT_EQ((*opened)["transportState"], GetParam().relay ? "relayed" : "direct");
  ASSERT_TRUE(expect(peer, "OPEN"));

  for (int i = 0; i < kMessages; ++i) {
    // A peer starved of CPU (the whole suite runs in parallel) can leave the send buffer full
    // past the write deadline; a caller sends again, as here. One send at a time keeps order.
    auto sent = call("sendData", {v("a"), v(message("ours", i))});
    for (int again = 0; !sent && sent.error().message == "backpressure_timeout" && again < 6;
         ++again) {
      sent = call("sendData", {v("a"), v(message("ours", i))});
    }
    ASSERT_TRUE(sent) << i << ": " << sent.error().message;
  }
  EXPECT_EQ(expect(peer, "RECEIVED "), std::to_string(kMessages));
  ASSERT_TRUE(eventually([&] { return messages_received() >= kMessages; }, 60s));
  int i = 0;
  for (const auto& e : events->json_values()) {
    if (e["sessionId"] == "a" && e["event"] == "message") {
      ASSERT_EQ(e["data"], message("theirs", i)) << i;
      ++i;
    }
  }
  EXPECT_EQ(i, kMessages);

  EXPECT_EQ(ok("closeSession", {v("a")}), true);
  auto closed = wait_event("a", "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], "closed");
  EXPECT_TRUE(expect(peer, "CLOSED"));
  EXPECT_EQ(peer.wait_exit(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, NodeSessions,
                         ::testing::Values(Run{"wrtc", true, false}, Run{"wrtc", false, false},
                                           Run{"werift", true, false}, Run{"werift", false, false},
                                           Run{"wrtc", true, true}, Run{"wrtc", false, true},
                                           Run{"werift", true, true}, Run{"werift", false, true}),
                         name);

}  // namespace
}  // namespace quillmere::private_link::testing
