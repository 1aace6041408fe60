// Two peer connections on the in-memory network with a bundled H.264 track: descriptions go
// through the session profile with its video rules, the answerer sends, the offerer receives
// whole access units and asks for keyframes.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"
#include "tests/platform/webrtc/peer/h264_fixture.hpp"
#include "tests/platform/webrtc/peer/network.hpp"

namespace webrtc::peer {
namespace {

using peer_testing::access_units;
using peer_testing::nal_units;
using peer_testing::read_fixture;
using testing::fake_now;

const auto kViewer = *ice::SocketAddress::parse("192.0.2.11:40000");
const auto kHost = *ice::SocketAddress::parse("192.0.2.12:50000");

void build(testing::Peer& peer, const ice::SocketAddress& host, std::optional<VideoOptions> v) {
  PeerConfig config = testing::make_config(host);
  config.video = std::move(v);
  config.statistics_interval = std::chrono::milliseconds(500);
  auto pc = PeerConnection::create(std::move(config), fake_now());
  ASSERT_TRUE(pc) << pc.error().code;
  peer.pc = std::move(*pc);
  peer.addresses = {host};
}

// Both descriptions pass the session profile with video, as remote-desktop sessions send them.
void exchange(testing::Network& net) {
  namespace pl = quillmere::private_link;
  auto offer = net.a.pc->create_offer();
  ASSERT_TRUE(offer);
  auto sent = pl::normalize_local_sdp_with_options(*offer, "offer", true);
  ASSERT_TRUE(sent) << sent.error().code << " " << sent.error().detail << "\n" << *offer;
  ASSERT_TRUE(pl::validate_center_sdp_with_options(sent->sdp, "offer", true));
  auto answer = net.b.pc->accept_offer(sent->sdp, fake_now());
  ASSERT_TRUE(answer) << answer.error().code;
  auto back = pl::normalize_local_sdp_with_options(*answer, "answer", true);
  ASSERT_TRUE(back) << back.error().code << " " << back.error().detail << "\n" << *answer;
  ASSERT_TRUE(pl::validate_center_sdp_with_options(back->sdp, "answer", true));
  ASSERT_TRUE(net.a.pc->accept_answer(pl::rewrite_sdp_mids(back->sdp, sent->mids), fake_now()));
}

TEST(PeerVideo, TheAnswererSendsWholeAccessUnitsAndKeyframeRequestsComeBack) {
  testing::Network net;
  build(net.a, kViewer, VideoOptions{});
  build(net.b, kHost, VideoOptions{});
  ASSERT_TRUE(net.a.pc->add_video(MediaDirection::recvonly));
  ASSERT_NO_FATAL_FAILURE(exchange(net));

  ASSERT_TRUE(net.a.pc->video() && net.b.pc->video());
  EXPECT_EQ(net.a.pc->video()->direction, MediaDirection::recvonly);
  EXPECT_EQ(net.b.pc->video()->direction, MediaDirection::sendonly);
  // Both formats survive, each with its retransmission format.
  const std::vector<VideoCodec> both = {{108, "42e01f", 109}, {123, "4d001f", 119}};
  EXPECT_EQ(net.a.pc->video()->codecs, both);
  EXPECT_EQ(net.b.pc->video()->codecs, both);
  EXPECT_EQ(net.a.pc->send_video(base::Bytes{0, 0, 0, 1, 0x65}, 0, fake_now()).error().code,
            "peer_video_not_ready");

  ASSERT_TRUE(net.run_until([&] { return net.b.pc->video_can_send(); }));
  EXPECT_FALSE(net.a.pc->video_can_send());  // a receive-only section never sends

  const auto units = access_units(read_fixture("baseline_160x120_10frames.h264"));
  ASSERT_EQ(units.size(), 10u);
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(net.b.pc->send_video(units[i], static_cast<std::uint32_t>(i * 9000), fake_now()));
    net.run_until([&] { return net.a.all<VideoFrame>().size() == i + 1; });
  }
  const auto frames = net.a.all<VideoFrame>();
  ASSERT_EQ(frames.size(), units.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].mid, net.a.pc->video()->mid);
    EXPECT_EQ(frames[i].rtp_timestamp, i * 9000);
    EXPECT_EQ(frames[i].keyframe, i % 5 == 0) << i;  // keyint 5
    EXPECT_TRUE(frames[i].continuous) << i;
    // The same NAL units arrive (delimiters may be left behind by the packetiser).
    auto sent = nal_units(units[i]);
    std::erase_if(sent, [](const base::Bytes& n) { return (n[0] & 0x1f) == 9; });
    auto got = nal_units(frames[i].annex_b);
    std::erase_if(got, [](const base::Bytes& n) { return (n[0] & 0x1f) == 9; });
    EXPECT_EQ(got, sent) << i;
  }

  // Another negotiated format can be chosen per access unit; an unknown one is refused.
  std::vector<int> payload_types;
  net.a.drop = [&](const ice::Transmit& t) {
    const bool rtcp = t.bytes.size() > 1 && t.bytes[1] >= 192 && t.bytes[1] <= 223;
    if (t.bytes.size() > 1 && t.bytes[0] >= 128 && t.bytes[0] <= 191 && !rtcp) {
      payload_types.push_back(t.bytes[1] & 0x7f);
    }
    return false;
  };
  EXPECT_EQ(net.b.pc->send_video(units[0], 90000, fake_now(), 96).error().code,
            "peer_video_not_ready");
  ASSERT_TRUE(net.b.pc->send_video(units[0], 99000, fake_now(), 123));
  ASSERT_TRUE(net.b.pc->send_video(units[1], 108000, fake_now()));  // stays on 123
  ASSERT_TRUE(net.run_until([&] { return net.a.all<VideoFrame>().size() == units.size() + 2; }));
  ASSERT_FALSE(payload_types.empty());
  EXPECT_TRUE(
      std::all_of(payload_types.begin(), payload_types.end(), [](int pt) { return pt == 123; }));
  net.a.drop = nullptr;

  ASSERT_TRUE(net.a.pc->keyframe_request_possible(false));
  ASSERT_TRUE(net.a.pc->request_keyframe(fake_now()));
  ASSERT_TRUE(net.run_until([&] { return !net.b.all<KeyframeRequested>().empty(); }));
  EXPECT_FALSE(net.b.all<KeyframeRequested>()[0].fir);
  EXPECT_EQ(net.b.all<KeyframeRequested>()[0].mid, net.b.pc->video()->mid);

  // Statistics carry the track's counters and the egress estimate of the sender.
  const std::size_t seen = net.b.all<Statistics>().size();
  ASSERT_TRUE(net.run_until([&] { return net.b.all<Statistics>().size() > seen; }));
  const auto stats = net.b.all<Statistics>().back();
  ASSERT_TRUE(stats.video && stats.egress_bandwidth_bps);
  EXPECT_GE(stats.video->packets_sent, units.size());
  EXPECT_GT(*stats.egress_bandwidth_bps, 0);
  EXPECT_GE(net.a.pc->video_stats()->packets_received, units.size());
}

TEST(PeerVideo, AnAnswererWithoutVideoAnswersDataOnlyAndStillConnects) {
  testing::Network net;
  build(net.a, kViewer, VideoOptions{});
  build(net.b, kHost, std::nullopt);
  ASSERT_TRUE(net.a.pc->create_channel({.label = "quillmere-v1"}));
  ASSERT_TRUE(net.a.pc->add_video(MediaDirection::recvonly));
  auto offer = net.a.pc->create_offer();
  ASSERT_TRUE(offer);
  auto answer = net.b.pc->accept_offer(*offer, fake_now());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("m=video"), std::string::npos);
  ASSERT_TRUE(net.a.pc->accept_answer(*answer, fake_now()));
  EXPECT_FALSE(net.a.pc->video());
  EXPECT_FALSE(net.b.pc->video());
  ASSERT_TRUE(net.run_until([&] { return net.b.opened("quillmere-v1").has_value(); }));
  EXPECT_TRUE(net.a.all<MediaAdded>().empty());
}

// A section whose profile we do not offer is not taken; the answer leaves video out.
TEST(PeerVideo, AnOfferWithOnlyUnknownProfilesGetsNoVideo) {
  testing::Network net;
  build(net.a, kViewer, VideoOptions{.codecs = {{96, "640c1f", 97}}});
  build(net.b, kHost, VideoOptions{});
  ASSERT_TRUE(net.a.pc->add_video(MediaDirection::recvonly));
  auto offer = net.a.pc->create_offer();
  ASSERT_TRUE(offer);
  auto answer = net.b.pc->accept_offer(*offer, fake_now());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("m=video"), std::string::npos);
  EXPECT_FALSE(net.b.pc->video());
}

}  // namespace
}  // namespace webrtc::peer

namespace webrtc::peer {
namespace {

// A video section as other implementations write it: wildcard feedback, extension ids with a
// direction, a packetization-mode 0 format we cannot use, and the FID group naming the media SSRC.
TEST(PeerVideoDescription, ReadsWhatOtherImplementationsWrite) {
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 v\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
      "DD:EE:FF\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n"
      "a=candidate:1 1 udp 2130706431 192.0.2.1 4000 typ host\r\n";
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/peer/video_offer.sdp", std::ios::binary);
  const std::string offer{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(offer.rfind(head, 0), 0u);  // the same data section as the cases below
  auto d = parse_description(offer);
  ASSERT_TRUE(d) << d.error().code;
  ASSERT_TRUE(d->video);
  EXPECT_EQ(d->video->mid, "v");
  EXPECT_EQ(d->video->direction, MediaDirection::sendrecv);
  EXPECT_EQ(d->video->codecs, (std::vector<VideoCodec>{{102, "42E01F", 103}}));
  EXPECT_EQ(d->video->mid_extension_id, 4);
  EXPECT_EQ(d->video->transport_cc_id, 5);
  EXPECT_TRUE(d->video->nack && d->video->fir);
  EXPECT_FALSE(d->video->pli);
  EXPECT_EQ(d->video->ssrc, 1111u);
  EXPECT_EQ(d->video->rtx_ssrc, 2222u);
  EXPECT_EQ(d->video->cname, "xyz");

  // A disabled or insecure section, or one without a usable H.264 format, is no video.
  for (const std::string& bad :
       {std::string("m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
                    "a=fmtp:102 packetization-mode=1\r\n"),
        std::string("m=video 9 RTP/AVPF 102\r\na=rtpmap:102 H264/90000\r\n"
                    "a=fmtp:102 packetization-mode=1\r\n"),
        std::string("m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=rtpmap:100 VP8/90000\r\n")}) {
    auto other = parse_description(head + bad);
    ASSERT_TRUE(other) << bad;
    EXPECT_FALSE(other->video) << bad;
  }

  // What we write reads back the same.
  Description ours = *d;
  ours.video = VideoSection{.mid = "1",
                            .direction = MediaDirection::sendonly,
                            .codecs = {{108, "42e01f", 109}, {123, "4d001f", 119}},
                            .mid_extension_id = 1,
                            .transport_cc_id = 3,
                            .nack = true,
                            .pli = true,
                            .fir = true,
                            .ssrc = 7,
                            .rtx_ssrc = 8,
                            .cname = "c1"};
  auto again = parse_description(write_description(ours, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->video, ours.video);
}

}  // namespace
}  // namespace webrtc::peer
