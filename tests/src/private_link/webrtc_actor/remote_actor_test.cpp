// The remote-desktop part of the session actor: control frames before and after a handler is
// attached, the end of the session by a peer's End, pointer packets and statistics.

#include "src/private_link/webrtc_actor/remote_actor.hpp"

#include <gtest/gtest.h>

#include "src/private_link/webrtc_actor/session_actor.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"
#include "src/remote_desktop/pointer_packet.hpp"
#include "src/remote_desktop/wire_message.hpp"

namespace quillmere::private_link::webrtc_actor {
namespace {

using namespace remote_desktop;

struct Recorder : RemoteSessionHandler {
  std::vector<std::string> calls;
  void on_video(EncodedFrame) override { calls.push_back("video"); }
  void on_keyframe_request() override { calls.push_back("keyframe"); }
  void on_input(InputEvent event) override {
    if (auto* move = std::get_if<PointerMove>(&event)) {
      calls.push_back("move " + std::to_string(move->x));
    } else {
      calls.push_back("input");
    }
  }
  void on_control(RemoteControl control) override { calls.push_back(debug_text(control)); }
  void on_displays(std::vector<DisplayInfo>) override { calls.push_back("displays"); }
  void on_stats(std::uint32_t rtt, std::uint32_t kbps, bool relayed) override {
    calls.push_back("stats " + std::to_string(rtt) + " " + std::to_string(kbps) +
                    (relayed ? " relayed" : ""));
  }
  void on_closed(std::string reason) override { calls.push_back("closed " + reason); }
};

std::string frame(RemoteControl control) {
  auto bytes = wire::Message::encode(wire::Message{wire::Message::Control{std::move(control)}});
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

base::Bytes pointer(std::uint32_t sequence, float x) {
  auto packet = wire::encode_pointer_move({sequence, x, 0.5f});
  return base::Bytes(packet.begin(), packet.end());
}

struct RemoteActorTest : ::testing::Test {
  std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<RemoteState> state = RemoteState::create(authenticated);
  RemoteActor actor{state};
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
};

TEST_F(RemoteActorTest, EarlyControlIsReplayedOnAttachAndBounded) {
  authenticated->store(false);
  EXPECT_FALSE(actor.receive_control(frame(SetViewOnly{true})));  // before auth: dropped
  authenticated->store(true);
  EXPECT_FALSE(actor.receive_control(frame(Start{false})));
  EXPECT_FALSE(actor.receive_control(frame(ListDisplays{})));
  EXPECT_FALSE(actor.attach(RemoteRole::Host, handler));
  EXPECT_EQ(handler->calls,
            (std::vector<std::string>{"Start { view_only: false }", "ListDisplays"}));

  RemoteActor fresh{state};
  for (std::size_t i = 0; i < kMaxEarlyControl; ++i) {
    ASSERT_FALSE(fresh.receive_control(frame(Resumed{})));
  }
  EXPECT_EQ(fresh.receive_control(frame(Resumed{})), "early_control_overflow");
  RemoteActor big{state};
  EXPECT_EQ(big.receive_control(std::string(kMaxEarlyControlBytes + 1, ' ')),
            "early_control_overflow");
}

TEST_F(RemoteActorTest, EndFromThePeerReachesTheHandlerThenClosesTheSession) {
  EXPECT_FALSE(actor.attach(RemoteRole::Viewer, handler));
  EXPECT_EQ(actor.receive_control(frame(End{"user_disconnect"})), "user_disconnect");
  actor.close("user_disconnect");
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"End { reason: \"user_disconnect\" }",
                                                      "closed user_disconnect"}));
  EXPECT_TRUE(state->closed.load());
  EXPECT_FALSE(authenticated->load());
  // Nothing reaches a closed remote part.
  EXPECT_FALSE(actor.receive_control(frame(Start{false})));
  EXPECT_EQ(handler->calls.size(), 2u);
}

TEST_F(RemoteActorTest, PointerPacketsGoToAHostInSequenceOnly) {
  EXPECT_FALSE(actor.attach(RemoteRole::Host, handler));
  actor.receive_pointer(pointer(0xFFFFFFFEu, 0.25f));
  actor.receive_pointer(pointer(0xFFFFFFFEu, 0.5f));  // same sequence: stale
  actor.receive_pointer(pointer(1, 0.75f));           // newer across the wrap
  actor.receive_pointer(pointer(0xFFFFFFFFu, 0.0f));  // older across the wrap
  actor.receive_pointer(base::Bytes{1, 2, 3});        // not a packet
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"move 0.250000", "move 0.750000"}));

  RemoteActor viewer{state};
  auto other = std::make_shared<Recorder>();
  EXPECT_FALSE(viewer.attach(RemoteRole::Viewer, other));
  viewer.receive_pointer(pointer(5, 0.5f));
  EXPECT_TRUE(other->calls.empty());
}

TEST_F(RemoteActorTest, StatisticsNeedAnAttachedHandler) {
  webrtc::peer::Statistics stats;
  actor.stats(stats, false);
  EXPECT_FALSE(actor.attach(RemoteRole::Host, handler));
  actor.stats(stats, true);
  EXPECT_EQ(handler->calls, std::vector<std::string>{"stats 0 4000 relayed"});

  // The egress estimate wins over the default, clamped and in kbit/s.
  webrtc::peer::Statistics with_estimate;
  with_estimate.egress_bandwidth_bps = 1'234'567.2;
  actor.stats(with_estimate, false);
  EXPECT_EQ(handler->calls.back(), "stats 0 1234");
}

// Incoming frames on a viewer: nothing before a keyframe whose picture size is known, and
// nothing again after a display switch until the next such keyframe.
TEST_F(RemoteActorTest, IncomingVideoWaitsForAKeyframeWithItsPictureSize) {
  auto cert = generate_self_signed_dtls_cert();
  ASSERT_TRUE(cert);
  const auto host = *webrtc::ice::SocketAddress::parse("192.0.2.1:4000");
  auto config = make_peer_config(make_crypto_provider(), std::move(*cert), true);
  config.local_candidates.push_back(webrtc::ice::make_host_candidate(host));
  auto rtc = webrtc::peer::PeerConnection::create(std::move(config), {});
  ASSERT_TRUE(rtc);
  ASSERT_TRUE(actor.add_tracks(**rtc));
  auto video = std::make_shared<std::vector<EncodedFrame>>();
  struct Viewer : Recorder {
    std::shared_ptr<std::vector<EncodedFrame>> frames;
    void on_video(EncodedFrame f) override { frames->push_back(std::move(f)); }
  };
  auto viewer = std::make_shared<Viewer>();
  viewer->frames = video;
  EXPECT_FALSE(actor.attach(RemoteRole::Viewer, viewer));

  // SPS of 160x120 Baseline, then an IDR slice; a delta slice; an IDR without SPS.
  const base::Bytes sps = {0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x0a, 0xd9,
                           0x02, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00, 0x00, 0x03,
                           0x00, 0x40, 0x00, 0x00, 0x05, 0x03, 0xc4, 0x89, 0x92};
  base::Bytes keyframe = sps;
  keyframe.insert(keyframe.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
  const base::Bytes delta = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
  const base::Bytes bare_idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  auto feed = [&](const base::Bytes& annex_b, std::uint32_t rtp, bool continuous = true) {
    webrtc::peer::Event event = webrtc::peer::VideoFrame{"1", annex_b, rtp, false, continuous};
    actor.media_event(**rtc, event);
  };
  feed(delta, 0);
  feed(bare_idr, 900);  // a keyframe, but of unknown size
  EXPECT_TRUE(video->empty());
  feed(keyframe, 9000);
  feed(delta, 18000, false);  // delivered, though a keyframe will be asked for
  ASSERT_EQ(video->size(), 2u);
  EXPECT_EQ((*video)[0], (EncodedFrame{keyframe, 100'000, 160, 120, true}));
  EXPECT_EQ((*video)[1], (EncodedFrame{delta, 200'000, 160, 120, false}));

  actor.display_switch();
  feed(delta, 27000);
  feed(bare_idr, 36000);
  EXPECT_EQ(video->size(), 2u);
  feed(keyframe, 45000);
  EXPECT_EQ(video->size(), 3u);
  feed(delta, 54000);
  EXPECT_EQ(video->size(), 4u);

  // Another mid, or a host, takes no frames.
  webrtc::peer::Event elsewhere = webrtc::peer::VideoFrame{"7", keyframe, 0, true, true};
  actor.media_event(**rtc, elsewhere);
  EXPECT_EQ(video->size(), 4u);
}

}  // namespace
}  // namespace quillmere::private_link::webrtc_actor
