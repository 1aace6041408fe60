// Our H.264 track against aiortc: our offer with a sending video section, aiortc's answer,
// access units from an x264 fixture decoded on aiortc's side, and aiortc's PLI reaching us.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/platform/webrtc/peer/h264_fixture.hpp"
#include "tests/platform/webrtc/peer/udp_fixture.hpp"

namespace webrtc::peer {
namespace {

using namespace peer_testing;

TEST(AiortcVideo, AiortcDecodesOurAccessUnitsAndItsPliReachesUs) {
  const auto units = access_units(read_fixture("baseline_160x120_10frames.h264"));
  ASSERT_EQ(units.size(), 10u);

  UdpPeer us;
  us.pc = make_peer(us.local(), VideoOptions{.direction = MediaDirection::sendonly});
  ASSERT_TRUE(us.pc);
  auto mid = us.pc->add_video(MediaDirection::sendonly);
  ASSERT_TRUE(mid);
  auto offer = us.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_NE(offer->find("a=group:BUNDLE 0 " + *mid), std::string::npos) << *offer;

  AiortcPeer aiortc(QM_AIORTC_VIDEO_PEER_SCRIPT, "answer");
  ASSERT_TRUE(aiortc.started());
  aiortc.send_description(*offer);
  const std::string answer = aiortc.read_description("ANSWER", std::chrono::seconds(30));
  ASSERT_FALSE(answer.empty()) << "aiortc gave no answer";
  ASSERT_TRUE(us.pc->accept_answer(answer, Clock::now())) << answer;

  ASSERT_TRUE(us.pc->video());
  EXPECT_EQ(us.pc->video()->direction, MediaDirection::sendonly);
  ASSERT_FALSE(us.pc->video()->codecs.empty());
  EXPECT_EQ(us.pc->video()->codecs.front().payload_type, 108);
  EXPECT_EQ(us.pc->send_video(units[0], 0, Clock::now()).error().code, "peer_video_not_ready");

  ASSERT_TRUE(us.run_until([&] { return us.pc->video_can_send(); }, std::chrono::seconds(30)))
      << "no video; ICE " << ice::to_string(us.pc->ice_state())
      << ", DTLS connected: " << us.pc->dtls_connected();

  EXPECT_TRUE(us.has<MediaAdded>());
  std::vector<std::string> lines;
  auto collect = [&] {
    while (auto line = aiortc.child().read_line(std::chrono::milliseconds(0))) {
      lines.push_back(*line);
    }
  };
  auto count = [&](const std::string& text) {
    return std::count(lines.begin(), lines.end(), text);
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(us.pc->send_video(units[i], static_cast<std::uint32_t>(i * 9000), Clock::now()))
        << i;
    const auto next = Clock::now() + std::chrono::milliseconds(30);
    us.run_until([&] { return Clock::now() >= next; }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(us.run_until(
      [&] {
        collect();
        return count("FRAME 160 120") >= 9 && us.has<KeyframeRequested>();
      },
      std::chrono::seconds(30)))
      << "frames decoded by aiortc: " << count("FRAME 160 120") << ", PLI sent: " << count("PLI")
      << ", PLI seen: " << us.has<KeyframeRequested>();

  const auto stats = us.pc->video_stats();
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->packets_sent, units.size());
  ASSERT_TRUE(us.pc->egress_bandwidth_bps());
  EXPECT_GT(*us.pc->egress_bandwidth_bps(), 0);

  aiortc.child().close_stdin();
  us.pc->close(Clock::now());
  us.run_until([&] { return us.pc->is_closed(); }, std::chrono::seconds(10));
  EXPECT_EQ(aiortc.wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace webrtc::peer
