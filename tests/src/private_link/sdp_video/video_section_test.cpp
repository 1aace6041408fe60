#include "src/private_link/sdp_video/video_section.hpp"

#include <gtest/gtest.h>

#include "tests/src/private_link/sdp/sdp_fixture.hpp"

namespace quillmere::private_link::sdp_video {
namespace {

using testing::Edit;
using testing::edit_sdp;
using testing::read_sdp_fixture;
using testing::sdp_lines;

std::optional<std::vector<std::string>> run(const std::string& sdp,
                                            std::optional<std::string_view> type) {
  const auto lines = sdp_lines(sdp);
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  auto out = remote_lines(views, type);
  if (!out) {
    return std::nullopt;
  }
  return std::vector<std::string>(out->begin(), out->end());
}

TEST(SdpVideo, CentreLinesOfAValidOffer) {
  const std::string offer = read_sdp_fixture("browser_offer_video.sdp");
  const auto all = sdp_lines(offer);
  const auto centre = run(offer, "offer");
  ASSERT_TRUE(centre);
  // Session lines without the group, msid-semantic rewritten, the application section, then
  // the candidates; nothing of the video section.
  std::vector<std::string> expected = {
      all[0], all[1], all[2], all[3], "a=extmap-allow-mixed", "a=msid-semantic:WMS"};
  const auto video_at = std::find_if(all.begin(), all.end(),
                                     [](const auto& l) { return l.rfind("m=video", 0) == 0; });
  for (auto it = all.begin() + 7; it != video_at; ++it) {
    if (it->rfind("a=candidate:", 0) != 0) {
      expected.push_back(*it);
    }
  }
  for (const auto& line : all) {
    if (line.rfind("a=candidate:", 0) == 0) {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(*centre, expected);
  EXPECT_TRUE(run(offer, std::nullopt));
  EXPECT_FALSE(run(offer, "answer"));
}

TEST(SdpVideo, Rules) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    bool passes;
  };
  const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF ";
  const std::string pts17 = "96 97 98 99 100 101 102 103 104 105 106 107 108 109 110 111 112";
  const std::string sha = "a=fingerprint:sha-256 ";
  const Case cases[] = {
      {"no group", {{"a=group:", ""}}, false},
      {"two groups", {{"a=group:", "a=group:BUNDLE 0 1", true}}, false},
      {"group out of section order", {{"a=group:", "a=group:BUNDLE 1 0"}}, false},
      {"group missing a section", {{"a=group:", "a=group:BUNDLE 0"}}, false},
      {"same mid twice", {{"a=mid:1", "a=mid:0"}, {"a=group:", "a=group:BUNDLE 0 0"}}, false},
      {"two mid lines", {{"a=mid:1", "a=mid:1", true}}, false},
      {"invalid mid", {{"a=mid:1", "a=mid:cam"}, {"a=group:", "a=group:BUNDLE 0 cam"}}, false},
      {"mids data and 7",
       {{"a=mid:0", "a=mid:data"}, {"a=mid:1", "a=mid:7"}, {"a=group:", "a=group:BUNDLE data 7"}},
       true},
      {"port with leading zero",
       {{"m=video", m.substr(0, 8) + "09 UDP/TLS/RTP/SAVPF 102 103 127 125"}},
       false},
      {"port 0", {{"m=video", m.substr(0, 8) + "0 UDP/TLS/RTP/SAVPF 102 103 127 125"}}, false},
      {"protocol RTP/SAVPF", {{"m=video", "m=video 9 RTP/SAVPF 102 103 127 125"}}, false},
      {"seventeen payload types", {{"m=video", m + pts17}}, false},
      {"payload type twice", {{"m=video", m + "102 103 127 125 102"}}, false},
      {"payload type 128", {{"m=video", m + "102 103 127 125 128"}}, false},
      {"payload type without rtpmap", {{"m=video", m + "102 103 127 125 96"}}, false},
      {"rtpmap codec lower case", {{"a=rtpmap:102", "a=rtpmap:102 h264/90000"}}, false},
      {"rtpmap VP8", {{"a=rtpmap:102", "a=rtpmap:102 VP8/90000"}}, false},
      {"rtpmap off the m-line", {{"a=rtpmap:102", "a=rtpmap:96 H264/90000", true}}, false},
      {"rtpmap twice", {{"a=rtpmap:102", "a=rtpmap:102 H264/90000", true}}, false},
      {"rtx without fmtp", {{"a=fmtp:103", ""}}, false},
      {"rtx apt not H.264", {{"a=fmtp:103", "a=fmtp:103 apt=125"}}, false},
      {"rtx without apt", {{"a=fmtp:103", "a=fmtp:103 rtx-time=3000"}}, false},
      {"rtx-time 60001", {{"a=fmtp:103", "a=fmtp:103 apt=102;rtx-time=60001"}}, false},
      {"rtx-time leading zero", {{"a=fmtp:103", "a=fmtp:103 apt=102;rtx-time=0300"}}, false},
      {"h264 fmtp full",
       {{"a=fmtp:102",
         "a=fmtp:102 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"}},
       true},
      {"h264 without fmtp", {{"a=fmtp:102", ""}}, true},
      {"h264 fmtp spaces",
       {{"a=fmtp:102", "a=fmtp:102 packetization-mode=1 ; profile-level-id=4d401F"}},
       true},
      {"high profile", {{"a=fmtp:102", "a=fmtp:102 profile-level-id=640c1f"}}, false},
      {"profile-level-id too long", {{"a=fmtp:102", "a=fmtp:102 profile-level-id=42e01f0"}}, false},
      {"trailing ;", {{"a=fmtp:102", "a=fmtp:102 packetization-mode=1;"}}, false},
      {"repeated key",
       {{"a=fmtp:102", "a=fmtp:102 packetization-mode=1;packetization-mode=1"}},
       false},
      {"unknown h264 key", {{"a=fmtp:102", "a=fmtp:102 max-fs=8160"}}, false},
      {"packetization-mode 2", {{"a=fmtp:102", "a=fmtp:102 packetization-mode=2"}}, false},
      {"fmtp twice", {{"a=fmtp:102", "a=fmtp:102 packetization-mode=1", true}}, false},
      {"fmtp without parameters", {{"a=fmtp:102", "a=fmtp:102"}}, false},
      {"rtcp-fb *", {{"a=rtcp-fb:102", "a=rtcp-fb:* nack"}}, false},
      {"rtcp-fb nack pli", {{"a=rtcp-fb:102", "a=rtcp-fb:127 nack pli"}}, true},
      {"rtcp-fb for rtx", {{"a=rtcp-fb:102", "a=rtcp-fb:103 nack"}}, false},
      {"rtcp-fb unknown kind", {{"a=rtcp-fb:102", "a=rtcp-fb:102 ccm tmmbr"}}, false},
      {"extmap id 14", {{"a=extmap:9", "a=extmap:14 urn:ietf:params:rtp-hdrext:sdes:mid"}}, true},
      {"extmap id 15", {{"a=extmap:9", "a=extmap:15 urn:ietf:params:rtp-hdrext:sdes:mid"}}, false},
      {"extmap with direction",
       {{"a=extmap:9", "a=extmap:9/recvonly urn:ietf:params:rtp-hdrext:sdes:mid"}},
       false},
      {"extmap id twice",
       {{"a=extmap:9", "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"}},
       false},
      {"extmap unknown uri", {{"a=extmap:9", "a=extmap:9 urn:example:other"}}, false},
      {"extmap transport-cc repaired id",
       {{"a=extmap:9", "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"}},
       true},
      {"extmap experiment",
       {{"a=extmap:9",
         "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/generic-frame-descriptor-01"}},
       true},
      {"extmap unknown experiment",
       {{"a=extmap:9", "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/other"}},
       false},
      {"sendonly and recvonly", {{"a=recvonly", "a=sendonly", true}}, false},
      {"no direction", {{"a=recvonly", ""}}, false},
      {"recvonly twice", {{"a=recvonly", "a=recvonly", true}}, false},
      {"no rtcp-mux", {{"a=rtcp-mux", ""}}, false},
      {"sendrecv", {{"a=recvonly", "a=sendrecv"}}, false},
      {"rtcp line", {{"a=rtcp-mux", "a=rtcp:9 IN IP4 0.0.0.0", true}}, false},
      {"second ice-options", {{"a=ice-options:", "a=ice-options:trickle", true, 1}}, false},
      {"ice-options other", {{"a=ice-options:", "a=ice-options:ice2", false, 1}}, false},
      {"second connection", {{"c=", "c=IN IP4 0.0.0.0", true, 1}}, false},
      {"connection family mismatch", {{"c=", "c=IN IP6 0.0.0.0", false, 1}}, false},
      {"connection IPv6", {{"c=", "c=IN IP6 ::", false, 1}}, true},
      {"ice-pwd differs", {{"a=ice-pwd:", "a=ice-pwd:Qm3v9FhTz2bWcLp8RnYd0sJf", false, 1}}, false},
      {"fingerprint omitted", {{sha, "", false, 1}}, false},
      {"setup differs", {{"a=setup:", "a=setup:active", false, 1}}, false},
      {"creds in another order",
       {{"a=ice-ufrag:", "", false, 1}, {"a=mid:1", "a=ice-ufrag:Kx7Q", true}},
       true},
      {"msid", {{"a=mid:1", "a=msid:stream-1 track{2}", true}}, true},
      {"msid twice", {{"a=mid:1", "a=msid:s t", true}, {"a=mid:1", "a=msid:s t", true}}, false},
      {"msid with one part", {{"a=mid:1", "a=msid:stream", true}}, false},
      {"msid with a bad token", {{"a=mid:1", "a=msid:s t\"", true}}, false},
      {"ssrc lines",
       {{"a=mid:1", "a=ssrc:1 cname:x", true},
        {"a=mid:1", "a=ssrc:1 msid:s t", true},
        {"a=mid:1", "a=ssrc:4294967295 msid:s", true}},
       true},
      {"ssrc 0", {{"a=mid:1", "a=ssrc:0 cname:x", true}}, false},
      {"ssrc label", {{"a=mid:1", "a=ssrc:1 label:x", true}}, false},
      {"ssrc msid with three parts", {{"a=mid:1", "a=ssrc:1 msid:a b c", true}}, false},
      {"ssrc-group FID", {{"a=mid:1", "a=ssrc-group:FID 1 2", true}}, true},
      {"ssrc-group SIM", {{"a=mid:1", "a=ssrc-group:SIM 1 2", true}}, false},
      {"ssrc-group of three", {{"a=mid:1", "a=ssrc-group:FID 1 2 3", true}}, false},
      {"candidate transport Udp",
       {{"a=mid:1", "a=candidate:1 1 Udp 5 127.0.0.1 9 typ host", true}},
       false},
      {"candidate with two tokens", {{"a=mid:1", "a=candidate:1 1", true}}, false},
      {"candidate in video section",
       {{"a=mid:1", "a=candidate:1 1 UDP 5 127.0.0.1 9 typ host", true}},
       true},
      {"candidate after end-of-candidates",
       {{"a=max-message-size:", "a=end-of-candidates", true},
        {"a=end-of-candidates", "a=candidate:1 1 udp 5 127.0.0.1 9 typ host", true}},
       false},
      {"end-of-candidates per section",
       {{"a=max-message-size:", "a=end-of-candidates", true},
        {"", "a=candidate:1 1 udp 5 127.0.0.1 9 typ host"},
        {"", "a=end-of-candidates"}},
       true},
      {"end-of-candidates twice",
       {{"a=max-message-size:", "a=end-of-candidates", true},
        {"a=end-of-candidates", "a=end-of-candidates", true}},
       false},
      {"msid-semantic with stream", {{"a=msid-semantic:", "a=msid-semantic:  WMS stream-1"}}, true},
      {"msid-semantic two spaces before stream",
       {{"a=msid-semantic:", "a=msid-semantic: WMS  stream-1"}},
       false},
      {"msid-semantic other", {{"a=msid-semantic:", "a=msid-semantic: XYZ"}}, false},
      {"audio section", {{"m=video", "m=audio 9 UDP/TLS/RTP/SAVPF 102 103 127 125"}}, false},
      {"second application",
       {{"m=video", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"}},
       false},
      {"line of 513 bytes", {{"s=", "a=x" + std::string(510, 'y'), true}}, false},
      {"unknown line", {{"a=mid:1", "b=AS:2000", true}}, false},
      {"empty line", {{"a=mid:1", "x", true}}, false},
  };
  const std::string offer = read_sdp_fixture("browser_offer_video.sdp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(edit_sdp(offer, c.edits), "offer").has_value(), c.passes);
  }
  EXPECT_FALSE(run("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0", {}));
}

// Two H.264 types, each with its retransmission type (RFC 4588).
TEST(SdpVideo, FourPayloadTypes) {
  const std::string offer = read_sdp_fixture("browser_offer_video.sdp");
  const std::string data = offer.substr(0, offer.find("m=video"));
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 108 109 123 119\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:1\r\n"
      "a=ice-ufrag:Kx7Q\r\n"
      "a=ice-pwd:Qm3v9FhTz2bWcLp8RnYd0sJe\r\n"
      "a=fingerprint:sha-256 DA:F0:DF:12:C8:0A:4B:53:CD:FA:4B:39:5B:FC:49:DF:BA:42:C1:D5:A2:44:"
      "A8:26:D7:C3:80:7E:E4:6D:3D:D9\r\n"
      "a=setup:actpass\r\n"
      "a=ice-options:trickle\r\n"
      "a=sendonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:108 H264/90000\r\n"
      "a=rtpmap:109 rtx/90000\r\n"
      "a=rtpmap:123 H264/90000\r\n"
      "a=rtpmap:119 rtx/90000\r\n"
      "a=fmtp:109 apt=108\r\n"
      "a=fmtp:119 apt=123;rtx-time=3000\r\n"
      "a=rtcp-fb:123 nack pli\r\n";
  EXPECT_TRUE(run(data + video, "answer"));
  EXPECT_FALSE(run(data + video, "offer"));
  EXPECT_FALSE(run(data + edit_sdp(video, {{"a=fmtp:119", ""}}), "answer"));
  EXPECT_FALSE(run(data + edit_sdp(video, {{"a=fmtp:119", "a=fmtp:119 apt=109"}}), "answer"));
}

TEST(SdpVideo, DataOnlyWithGroup) {
  const std::string offer = read_sdp_fixture("browser_offer_data.sdp");
  EXPECT_TRUE(run(offer, "offer"));
  EXPECT_FALSE(run(edit_sdp(offer, {{"a=group:", ""}}), "offer"));
}

TEST(SdpVideo, SmallParsers) {
  EXPECT_TRUE(uint("0", 0, 0));
  EXPECT_TRUE(uint("4294967295", 1, 4294967295u));
  EXPECT_FALSE(uint("4294967296", 1, 4294967295u));
  EXPECT_FALSE(uint("01", 0, 9));
  EXPECT_FALSE(uint("", 0, 9));
  EXPECT_FALSE(uint("+1", 0, 9));
  EXPECT_FALSE(uint("15", 1, 14));
  EXPECT_TRUE(token("{a}-b.c_d~!#$%&'*+^`|"));
  EXPECT_TRUE(token(std::string(64, 'a')));
  EXPECT_FALSE(token(std::string(65, 'a')));
  EXPECT_FALSE(token(""));
  EXPECT_FALSE(token("a b"));
  EXPECT_FALSE(token("a:b"));
  const std::vector<std::string_view> section = {"m=video 9 X 1",   "a=setup:active",
                                                 "a=mid:1",         "a=ice-ufrag:abcd",
                                                 "a=fingerprint:x", "a=ice-pwd:p"};
  EXPECT_EQ(creds(section), (std::vector<std::string_view>{"a=fingerprint:x", "a=ice-pwd:p",
                                                           "a=ice-ufrag:abcd", "a=setup:active"}));
}

}  // namespace
}  // namespace quillmere::private_link::sdp_video
