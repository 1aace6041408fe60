#include "src/private_link/sdp/normalize.hpp"

#include <gtest/gtest.h>

#include "src/private_link/sdp/validate.hpp"
#include "tests/src/private_link/sdp/sdp_fixture.hpp"

namespace quillmere::private_link {
namespace {

using testing::Edit;
using testing::edit_sdp;
using testing::read_sdp_fixture;
using testing::sdp_lines;

bool has_line(const std::string& sdp, const std::string& line) {
  const auto lines = sdp_lines(sdp);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> candidate_lines(const std::string& sdp) {
  std::vector<std::string> out;
  for (const auto& line : sdp_lines(sdp)) {
    if (line.rfind("a=candidate:", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// Stack output of independent implementations, normalised byte for byte as expected.
TEST(SdpNormalize, GoldenOutputs) {
  struct Case {
    const char* input;
    const char* kind;
    bool video;
    std::vector<MidPair> mids;
  };
  const Case cases[] = {
      {"aiortc_offer_data", "offer", false, {{"0", "0"}}},
      {"aiortc_answer_data", "answer", false, {{"0", "0"}}},
      {"browser_offer_data", "offer", false, {{"0", "0"}}},
      // aiortc puts video first: its mids 0 (video) and 1 (data) swap.
      {"aiortc_offer_video", "offer", true, {{"0", "1"}, {"1", "0"}}},
      // The "a=rtcp:" line and the repeated candidate block are left behind.
      {"aiortc_answer_video", "answer", true, {{"0", "0"}, {"1", "1"}}},
      {"browser_offer_video", "offer", true, {{"0", "0"}, {"1", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = normalize_local_sdp_with_options(read_sdp_fixture(std::string(c.input) + ".sdp"),
                                              c.kind, c.video);
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(r->sdp, read_sdp_fixture(std::string("normalized_") + c.input + ".sdp"));
    EXPECT_EQ(r->mids, c.mids);
    EXPECT_TRUE(validate_center_sdp_with_options(r->sdp, c.kind, c.video));
  }
}

TEST(SdpNormalize, RelayCandidatesHideTheRelatedAddress) {
  const auto r =
      normalize_local_sdp_with_options(read_sdp_fixture("browser_offer_data.sdp"), "offer", false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(has_line(r->sdp,
                       "a=candidate:3374142396 1 udp 41885439 127.0.0.3 61094 typ relay raddr "
                       "0.0.0.0 rport 0 generation 0 network-id 1 network-cost 10"));
  EXPECT_TRUE(has_line(r->sdp,
                       "a=candidate:842163049 1 udp 1686052607 127.0.0.2 54606 typ srflx raddr "
                       "127.0.0.1 rport 54606 generation 0 network-id 1 network-cost 10"));
}

TEST(SdpNormalize, ValuesTakenFromTheStack) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<Edit> edits;
    std::vector<std::string> present;
    std::vector<std::string> absent = {};
  };
  const std::string cand = "a=candidate:";
  const std::string c0 = "a=candidate:1a2b 1 udp 5 127.0.0.1 9 typ ";
  const Case cases[] = {
      {"first ice-ufrag wins",
       "offer",
       {{"a=ice-ufrag:", "a=ice-ufrag:Zq9X", true}},
       {"a=ice-ufrag:wVOw"},
       {"a=ice-ufrag:Zq9X"}},
      {"ice values trimmed",
       "offer",
       {{"a=ice-ufrag:", "a=ice-ufrag: wVOw \t"}},
       {"a=ice-ufrag:wVOw"}},
      {"last setup wins",
       "answer",
       {{"a=setup:", "a=setup:passive"}, {"", "a=setup:active"}},
       {"a=setup:active"}},
      {"passive answer",
       "answer",
       {{"a=setup:", "a=setup:active"}, {"", "a=setup:passive"}},
       {"a=setup:passive"}},
      {"actpass answer", "answer", {}, {"a=setup:active"}},
      {"answer without setup", "answer", {{"a=setup:", ""}}, {"a=setup:active"}},
      {"offer is actpass", "offer", {{"a=setup:", "a=setup:passive"}}, {"a=setup:actpass"}},
      {"other fingerprint ignored",
       "offer",
       {{"a=fingerprint:", "a=fingerprint:sha-1 00:11", true}},
       {"a=fingerprint:sha-256 "
        "58:15:75:2D:EF:68:9E:EC:2F:8E:9C:9D:AF:5F:18:05:A9:04:31:22:93:52:4A:DF:D8:80:32:95:8D:34:"
        "4C:17"}},
      {"fingerprint made canonical",
       "offer",
       {{"a=fingerprint:",
         "a=fingerprint:SHA-256 "
         "58:15:75:2d:ef:68:9e:ec:2f:8e:9c:9d:af:5f:18:05:a9:04:31:22:93:52:4a:df:d8:80:32:95:8d:"
         "34:4c:17"}},
       {"a=fingerprint:sha-256 "
        "58:15:75:2D:EF:68:9E:EC:2F:8E:9C:9D:AF:5F:18:05:A9:04:31:22:93:52:4A:DF:D8:80:32:95:8D:34:"
        "4C:17"}},
      {"port 0 keeps 9",
       "offer",
       {{"m=", "m=application 0 DTLS/SCTP 5000"}},
       {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel"}},
      {"sctp-port default", "offer", {}, {"a=sctp-port:5000"}},
      {"sctp-port taken", "offer", {{"a=sctpmap:", "a=sctp-port:6000"}}, {"a=sctp-port:6000"}},
      {"sctp-port 0 ignored", "offer", {{"a=sctpmap:", "a=sctp-port:0"}}, {"a=sctp-port:5000"}},
      {"no max-message-size",
       "offer",
       {{"a=max-message-size:", ""}},
       {},
       {"a=max-message-size:65536"}},
      {"max-message-size too large ignored",
       "offer",
       {{"a=max-message-size:", "a=max-message-size:4294967296"}},
       {},
       {"a=max-message-size:4294967296"}},
      {"origin and connection",
       "offer",
       {{"o=", "o=- 77 88 IN IP6 ::1"}, {"c=", "c=IN  IP6   fd00::2"}},
       {"o=- 77 88 IN IP6 ::1", "c=IN IP6 fd00::2"}},
      {"bad origin values",
       "offer",
       {{"o=", "o=- x1 y2 IN IP4 ::1"}, {"c=", "c=IN IP4 ::1"}},
       {"o=- 1 1 IN IP4 0.0.0.0", "c=IN IP4 0.0.0.0"}},
      {"foundation with /",
       "offer",
       {{cand, "a=candidate:a/b+c 1 udp 5 127.0.0.1 9 typ host"}},
       {"a=candidate:409922cc75a93c88 1 udp 5 127.0.0.1 9 typ host"}},
      {"hex foundation kept", "offer", {{cand, c0 + "host"}}, {c0 + "host"}},
      {"plain decimals",
       "offer",
       {{cand, "a=candidate:1a2b 1 UDP 0005 127.0.0.1 00009 typ host"}},
       {c0 + "host"}},
      {"TCP gets tcptype passive",
       "offer",
       {{cand, "a=candidate:1a2b 1 TCP 5 127.0.0.1 9 typ host"}},
       {"a=candidate:1a2b 1 tcp 5 127.0.0.1 9 typ host tcptype passive"}},
      {"UDP drops tcptype", "offer", {{cand, c0 + "host tcptype so"}}, {c0 + "host"}},
      {"host loses raddr", "offer", {{cand, c0 + "host raddr 127.0.0.2 rport 7"}}, {c0 + "host"}},
      {"srflx with only raddr", "offer", {{cand, c0 + "srflx raddr 127.0.0.2"}}, {c0 + "srflx"}},
      {"srflx rport plain",
       "offer",
       {{cand, c0 + "srflx rport 0007 raddr 127.0.0.2"}},
       {c0 + "srflx raddr 127.0.0.2 rport 7"}},
      {"relay raddr hidden",
       "offer",
       {{cand, c0 + "relay raddr 192.0.2.9 rport 7"}},
       {c0 + "relay raddr 0.0.0.0 rport 0"}},
      {"relay without raddr", "offer", {{cand, c0 + "relay"}}, {c0 + "relay"}},
      {"ufrag kept when equal",
       "offer",
       {{cand, c0 + "host ufrag wVOw generation 1"}},
       {c0 + "host generation 1 ufrag wVOw"}},
      {"ufrag dropped when different", "offer", {{cand, c0 + "host ufrag Zq9X"}}, {c0 + "host"}},
      {"unknown extensions dropped",
       "offer",
       {{cand, c0 + "host foo bar network-cost 10 network-id 3 network-cost 50"}},
       {c0 + "host network-id 3 network-cost 50"}},
      {"odd extension field ignored",
       "offer",
       {{cand, c0 + "host generation 0 network-id"}},
       {c0 + "host generation 0"}},
      {"mDNS host kept",
       "offer",
       {{cand, "a=candidate:1a2b 1 udp 5 6f1c5e9a-2b3d-4c8e-9f10-abcdef012345.local 9 typ host"}},
       {"a=candidate:1a2b 1 udp 5 6f1c5e9a-2b3d-4c8e-9f10-abcdef012345.local 9 typ host"}},
      {"duplicates merged",
       "offer",
       {{cand, c0 + "host", true}, {cand, "a=candidate:1a2b  1 udp 5 127.0.0.1 09 typ host", true}},
       {c0 + "host"}},
      {"refused candidates skipped",
       "offer",
       {{cand, c0 + "hst", true},
        {cand, "a=candidate:1a2b 2 udp 5 127.0.0.1 9 typ host", true},
        {cand, "a=candidate:1a2b 1 udp 0 127.0.0.1 9 typ host", true},
        {cand, "a=candidate:1a2b 1 udp 5 127.0.0.1 0 typ host", true},
        {cand, "a=candidate:1a2b 1 udp 5 name.local 9 typ host", true}},
       {"a=candidate:16572de626da4e5384a0ce2d0d93678a 1 udp 2130706431 127.0.0.1 42701 typ host"}},
  };
  const std::string stack = read_sdp_fixture("aiortc_offer_data.sdp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_local_sdp_with_options(edit_sdp(stack, c.edits), c.kind, false);
    ASSERT_TRUE(r) << r.error().code;
    for (const auto& line : c.present) {
      EXPECT_TRUE(has_line(r->sdp, line)) << line << "\n" << r->sdp;
    }
    for (const auto& line : c.absent) {
      EXPECT_FALSE(has_line(r->sdp, line)) << line;
    }
  }
}

TEST(SdpNormalize, CandidateLimitAndOrder) {
  std::vector<Edit> edits;
  for (int i = 40; i >= 1; --i) {
    edits.push_back({"a=candidate:",
                     "a=candidate:" + std::to_string(i) + " 1 udp 5 127.0.0.1 " +
                         std::to_string(2000 + i) + " typ host",
                     true});
  }
  auto r = normalize_local_sdp_with_options(
      edit_sdp(read_sdp_fixture("aiortc_offer_data.sdp"), edits), "offer", false);
  ASSERT_TRUE(r) << r.error().code;
  const auto lines = candidate_lines(r->sdp);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0].substr(0, 15), "a=candidate:165");
  EXPECT_EQ(lines[1], "a=candidate:1 1 udp 5 127.0.0.1 2001 typ host");
  EXPECT_EQ(lines[31], "a=candidate:31 1 udp 5 127.0.0.1 2031 typ host");
  EXPECT_EQ(sdp_lines(r->sdp).back(), "a=end-of-candidates");
}

TEST(SdpNormalize, Failures) {
  struct Case {
    const char* name;
    const char* input;
    bool video;
    std::vector<Edit> edits;
    std::string code;
  };
  const std::string video_m = "m=video 9 UDP/TLS/RTP/SAVPF 102";
  const Case cases[] = {
      {"no ice-ufrag", "aiortc_offer_data", false, {{"a=ice-ufrag:", ""}}, "missing_ice_ufrag"},
      {"no ice-pwd", "aiortc_offer_data", false, {{"a=ice-pwd:", ""}}, "missing_ice_pwd"},
      {"only a sha-1 fingerprint",
       "aiortc_offer_data",
       false,
       {{"a=fingerprint:", "a=fingerprint:sha-1 00:11"}},
       "missing_sha256_dtls_fingerprint"},
      {"no usable candidate",
       "aiortc_offer_data",
       false,
       {{"a=candidate:", "a=candidate:x 1 udp 1 1.2.3.4 9 typ nat"}},
       "no_ice_candidates"},
      {"short ice-pwd",
       "aiortc_offer_data",
       false,
       {{"a=ice-pwd:", "a=ice-pwd:short"}},
       "invalid_non_trickle_sdp"},
      {"ice-ufrag with bad char",
       "aiortc_offer_data",
       false,
       {{"a=ice-ufrag:", "a=ice-ufrag:ab-cd"}},
       "invalid_non_trickle_sdp"},
      {"audio section",
       "browser_offer_video",
       true,
       {{"m=video", "m=audio 9 UDP/TLS/RTP/SAVPF 111"}},
       "invalid_media"},
      {"second application",
       "browser_offer_video",
       true,
       {{"", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"}},
       "invalid_media"},
      {"short m= line", "browser_offer_video", true, {{"", "m=video"}}, "invalid_media"},
      {"second video", "browser_offer_video", true, {{"", video_m}}, "duplicate_video"},
      {"video without mid", "browser_offer_video", true, {{"a=mid:1", ""}}, "missing_video_mid"},
      {"video only", "browser_offer_video", true, {{"m=application", ""}}, "missing_application"},
      {"sendrecv video",
       "browser_offer_video",
       true,
       {{"a=recvonly", "a=sendrecv"}},
       "invalid_non_trickle_sdp"},
      {"offer with sendonly video",
       "browser_offer_video",
       true,
       {{"a=recvonly", "a=sendonly"}},
       "invalid_non_trickle_sdp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_local_sdp_with_options(
        edit_sdp(read_sdp_fixture(std::string(c.input) + ".sdp"), c.edits), "offer", c.video);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST(SdpNormalize, VideoSessions) {
  const std::string stack = read_sdp_fixture("browser_offer_video.sdp");
  // A video session without a video section is normalised like a data-only one.
  auto data_only =
      normalize_local_sdp_with_options(read_sdp_fixture("aiortc_offer_data.sdp"), "offer", true);
  ASSERT_TRUE(data_only) << data_only.error().code;
  EXPECT_TRUE(has_line(data_only->sdp, "a=group:BUNDLE 0"));
  EXPECT_EQ(data_only->mids.size(), 1u);

  // Outside video sessions a video section is read as more data-section lines and dropped.
  auto no_flag = normalize_local_sdp_with_options(stack, "offer", false);
  ASSERT_TRUE(no_flag) << no_flag.error().code;
  EXPECT_EQ(no_flag->sdp.find("m=video"), std::string::npos);
  EXPECT_EQ(no_flag->mids, (std::vector<MidPair>{{"0", "1"}}));

  // Only whitelisted lines of the video section are copied, after "a=mid:1"; ssrc lines of
  // the data section stay behind; video candidates join the data section.
  auto r = normalize_local_sdp_with_options(
      edit_sdp(stack, {{"a=sctp-port:", "a=ssrc:1 cname:data", true},
                       {"a=mid:1", "a=candidate:77 1 udp 5 127.0.0.1 7 typ host", true},
                       {"a=mid:1", "a=rtcp:9 IN IP4 0.0.0.0", true},
                       {"a=mid:1", "a=mid:cam"}}),
      "offer", true);
  ASSERT_TRUE(r) << r.error().code;
  const auto lines = sdp_lines(r->sdp);
  const auto mid1 = std::find(lines.begin(), lines.end(), "a=mid:1");
  ASSERT_NE(mid1, lines.end());
  EXPECT_EQ(*(mid1 + 1), "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset");
  EXPECT_FALSE(has_line(r->sdp, "a=ssrc:1 cname:data"));
  EXPECT_FALSE(has_line(r->sdp, "a=rtcp:9 IN IP4 0.0.0.0"));
  EXPECT_EQ(candidate_lines(r->sdp).back(), "a=candidate:77 1 udp 5 127.0.0.1 7 typ host");
  EXPECT_EQ(r->mids, (std::vector<MidPair>{{"0", "0"}, {"1", "cam"}}));
}

}  // namespace
}  // namespace quillmere::private_link
