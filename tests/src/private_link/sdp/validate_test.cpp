#include "src/private_link/sdp/validate.hpp"

#include <gtest/gtest.h>

#include "tests/src/private_link/sdp/sdp_fixture.hpp"

namespace quillmere::private_link {
namespace {

using testing::Edit;
using testing::edit_sdp;
using testing::read_sdp_fixture;
using testing::sdp_lines;

const char* const kFingerprint =
    "sha-256 DA:F0:DF:12:C8:0A:4B:53:CD:FA:4B:39:5B:FC:49:DF:BA:42:C1:D5:A2:44:A8:26:D7:C3:80:7E:"
    "E4:6D:3D:D9";

std::string outcome(std::string_view sdp, std::optional<std::string_view> type, bool video) {
  auto r = validate_center_sdp_with_options(sdp, type, video);
  return r ? "ok" : r.error().code;
}

std::string candidate(int i, const std::string& extra = "") {
  return "a=candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 " + std::to_string(1000 + i) +
         " typ host" + extra;
}

TEST(SdpValidate, AcceptsIndependentStacksWithinTheProfile) {
  const std::string offer = read_sdp_fixture("browser_offer_data.sdp");
  auto r = validate_center_sdp_with_options(offer, "offer", false);
  ASSERT_TRUE(r) << r.error().code << " " << r.error().detail;
  EXPECT_EQ(*r, kFingerprint);
  EXPECT_EQ(outcome(offer, std::nullopt, false), "ok");
  EXPECT_EQ(outcome(offer, "offer", true), "ok");
  EXPECT_EQ(outcome(edit_sdp(offer, {{"a=group:", ""}}), "offer", true), "invalid_non_trickle_sdp");

  // aiortc answering in the current data-channel format is inside the profile as it stands.
  const std::string answer = read_sdp_fixture("aiortc_answer_data.sdp");
  EXPECT_EQ(outcome(answer, "answer", false), "ok");
  EXPECT_EQ(outcome(answer, "answer", true), "ok");
  EXPECT_EQ(outcome(answer, "offer", false), "invalid_non_trickle_sdp");

  // By design: aiortc's own offers use the legacy "DTLS/SCTP 5000" m-line and "a=sctpmap".
  EXPECT_EQ(outcome(read_sdp_fixture("aiortc_offer_data.sdp"), "offer", false),
            "invalid_non_trickle_sdp");
}

TEST(SdpValidate, VideoDescriptions) {
  const std::string offer = read_sdp_fixture("browser_offer_video.sdp");
  EXPECT_EQ(outcome(offer, "offer", true), "ok");
  EXPECT_EQ(outcome(offer, "answer", true), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(offer, "offer", false), "invalid_non_trickle_sdp");  // no second m= without
  // By design: aiortc's own video offer is not bundled at the ICE level (each section has
  // its own credentials) and uses the legacy data-channel m-line.
  EXPECT_EQ(outcome(read_sdp_fixture("aiortc_offer_video.sdp"), "offer", true),
            "invalid_non_trickle_sdp");

  // By design, aiortc's video answer breaks the profile twice: its "a=rtcp:" line (RFC 3605) is
  // not on the closed whitelist (rtcp-mux is mandatory here), and it repeats the bundled
  // candidate in the video section, which counts as the same candidate twice.
  const std::string answer = read_sdp_fixture("aiortc_answer_video.sdp");
  const std::string without_rtcp = edit_sdp(answer, {{"a=rtcp:", ""}});
  const std::string without_repeat =
      edit_sdp(answer, {{"a=candidate:", "", false, 1}, {"a=end-of-candidates", "", false, 1}});
  EXPECT_EQ(outcome(answer, "answer", true), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(without_rtcp, "answer", true), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(without_repeat, "answer", true), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(edit_sdp(without_rtcp, {{"a=candidate:", "", false, 1}}), "answer", true),
            "ok");
}

TEST(SdpValidate, SizeAndCharacterSet) {
  const std::string offer = read_sdp_fixture("browser_offer_data.sdp");
  auto padded = [&](std::size_t total) {
    std::string s = offer;
    s.insert(s.find("a=max-message-size:") + 19, total - s.size(), '1');
    return s;
  };
  EXPECT_EQ(outcome("", std::nullopt, false), "invalid_sdp_size");
  EXPECT_EQ(outcome(padded(16384), std::nullopt, false), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(padded(16385), std::nullopt, false), "invalid_sdp_size");
  EXPECT_EQ(outcome(padded(20480), std::nullopt, true), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(padded(20481), std::nullopt, true), "invalid_sdp_size");
  for (char byte : {'\x80', '\xff'}) {
    EXPECT_EQ(outcome(offer + byte, std::nullopt, false), "invalid_sdp_size");
    EXPECT_EQ(outcome(std::string(1, byte), std::nullopt, false), "invalid_sdp_size");
  }
}

TEST(SdpValidate, LineEndingsAndCounts) {
  const std::string offer = read_sdp_fixture("browser_offer_data.sdp");
  std::string bare_lf;
  for (const auto& line : sdp_lines(offer)) {
    bare_lf += line + "\n";
  }
  EXPECT_EQ(outcome(bare_lf, std::nullopt, false), "invalid_non_trickle_sdp");
  EXPECT_EQ(outcome(offer.substr(0, offer.size() - 2), std::nullopt, false), "ok");
  EXPECT_EQ(outcome(offer + "\r\n", std::nullopt, false), "invalid_non_trickle_sdp");

  const std::string eleven = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" +
                             std::string("a=x\r\n") + "a=x\r\na=x\r\na=x\r\na=x\r\na=x\r\na=x";
  EXPECT_EQ(outcome(eleven, std::nullopt, false), "invalid_non_trickle_sdp");

  // With video, 200 lines may make a valid description; a 201st is one too many.
  std::string video = read_sdp_fixture("browser_offer_video.sdp");
  const std::size_t lines = sdp_lines(video).size();
  for (std::size_t i = lines; i < 200; ++i) {
    video += "a=rtcp-fb:102 nack\r\n";
  }
  EXPECT_EQ(outcome(video, "offer", true), "ok");
  EXPECT_EQ(outcome(video + "a=rtcp-fb:102 nack\r\n", "offer", true), "invalid_non_trickle_sdp");
}

TEST(SdpValidate, ProfileRules) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::optional<std::string_view> type;
    std::string expected;
  };
  const std::string sha384 = "a=fingerprint:sha-384 " + [] {
    std::string s = "00";
    for (int i = 1; i < 48; ++i) {
      s += ":00";
    }
    return s;
  }();
  const std::string pairs31 = std::string(kFingerprint).substr(8, 92);
  const std::string f = "a=fingerprint:";
  const Case cases[] = {
      {"origin with two spaces",
       {{"o=", "o=-  7264936541852094012 2 IN IP4 127.0.0.1"}},
       {},
       "invalid_non_trickle_sdp"},
      {"origin IPv6 literal as IP4", {{"o=", "o=- 1 2 IN IP4 ::1"}}, {}, "invalid_non_trickle_sdp"},
      {"origin IPv6", {{"o=", "o=- 1 2 IN IP6 ::1"}}, {}, "ok"},
      {"origin id of 21 digits",
       {{"o=", "o=- 123456789012345678901 2 IN IP4 127.0.0.1"}},
       {},
       "invalid_non_trickle_sdp"},
      {"origin user not -", {{"o=", "o=x 1 2 IN IP4 127.0.0.1"}}, {}, "invalid_non_trickle_sdp"},
      {"version line", {{"v=", "v=1"}}, {}, "invalid_non_trickle_sdp"},
      {"session name", {{"s=", "s=x"}}, {}, "invalid_non_trickle_sdp"},
      {"timing", {{"t=", "t=1 0"}}, {}, "invalid_non_trickle_sdp"},
      {"no candidate at all",
       {{"a=candidate:", ""}, {"a=candidate:", ""}, {"a=candidate:", ""}, {"a=candidate:", ""}},
       {},
       "invalid_non_trickle_sdp"},
      {"candidate before m=", {{"a=group:", candidate(1), true}}, {}, "invalid_non_trickle_sdp"},
      {"candidate after end-of-candidates",
       {{"", "a=end-of-candidates"}, {"", candidate(1)}},
       {},
       "invalid_non_trickle_sdp"},
      {"end-of-candidates at the end", {{"", "a=end-of-candidates"}}, {}, "ok"},
      {"end-of-candidates with value",
       {{"", "a=end-of-candidates:x"}},
       {},
       "invalid_non_trickle_sdp"},
      {"same candidate twice",
       {{"a=candidate:", candidate(1)}, {"a=candidate:", candidate(1), false, 1}},
       {},
       "invalid_non_trickle_sdp"},
      {"candidate outside the grammar",
       {{"a=candidate:", "a=candidate:1 2 udp 1 127.0.0.1 9 typ host"}},
       {},
       "invalid_non_trickle_sdp"},
      {"candidate without value", {{"a=candidate:", "a=candidate"}}, {}, "invalid_non_trickle_sdp"},
      {"setup active in an offer",
       {{"a=setup:", "a=setup:active"}},
       "offer",
       "invalid_non_trickle_sdp"},
      {"setup active in an answer", {{"a=setup:", "a=setup:active"}}, "answer", "ok"},
      {"setup passive with other type", {{"a=setup:", "a=setup:passive"}}, "pranswer", "ok"},
      {"setup actpass in an answer", {}, "answer", "invalid_non_trickle_sdp"},
      {"setup active, no type", {{"a=setup:", "a=setup:active"}}, {}, "ok"},
      {"setup holdconn", {{"a=setup:", "a=setup:holdconn"}}, {}, "invalid_non_trickle_sdp"},
      {"only sha-384", {{f, sha384}}, {}, "missing_sha256_dtls_fingerprint"},
      {"sha-384 beside sha-256", {{f, sha384, true}}, {}, "ok"},
      {"two sha-256 lines", {{f, f + kFingerprint, true}}, {}, "invalid_non_trickle_sdp"},
      {"sha-256 with 31 pairs", {{f, f + "sha-256 " + pairs31}}, {}, "invalid_non_trickle_sdp"},
      {"sha-256 pair of three",
       {{f, f + "sha-256 " + pairs31 + ":D9A"}},
       {},
       "invalid_non_trickle_sdp"},
      {"SHA-256 upper case",
       {{f, f + "SHA-256 " + pairs31 + ":D9"}},
       {},
       "invalid_non_trickle_sdp"},
      {"sha-256 lower-case digits", {{f, f + "sha-256 " + pairs31 + ":d9"}}, {}, "ok"},
      {"sha-1", {{f, f + "sha-1 " + pairs31.substr(0, 59)}}, {}, "invalid_non_trickle_sdp"},
      {"fingerprint without space", {{f, "a=fingerprint:sha-256"}}, {}, "invalid_non_trickle_sdp"},
      {"no fingerprint", {{f, ""}}, {}, "missing_sha256_dtls_fingerprint"},
      {"group names another mid", {{"a=mid:", "a=mid:1"}}, {}, "invalid_non_trickle_sdp"},
      {"no group, mid 1", {{"a=mid:", "a=mid:1"}, {"a=group:", ""}}, {}, "ok"},
      {"mid data", {{"a=mid:", "a=mid:data"}, {"a=group:", "a=group:BUNDLE data"}}, {}, "ok"},
      {"group of two", {{"a=group:", "a=group:BUNDLE 0 1"}}, {}, "invalid_non_trickle_sdp"},
      {"ice-pwd of 21",
       {{"a=ice-pwd:", "a=ice-pwd:Qm3v9FhTz2bWcLp8RnYd0"}},
       {},
       "invalid_non_trickle_sdp"},
      {"ice-pwd of 22", {{"a=ice-pwd:", "a=ice-pwd:Qm3v9FhTz2bWcLp8RnYd0s"}}, {}, "ok"},
      {"ice-pwd with -",
       {{"a=ice-pwd:", "a=ice-pwd:Qm3v9FhTz2bWcLp8RnYd0-"}},
       {},
       "invalid_non_trickle_sdp"},
      {"ice-ufrag of 3", {{"a=ice-ufrag:", "a=ice-ufrag:Kx7"}}, {}, "invalid_non_trickle_sdp"},
      {"ice-ufrag at both levels",
       {{"a=msid-semantic:", "a=ice-ufrag:Kx7Q", true}},
       {},
       "invalid_non_trickle_sdp"},
      {"ice-ufrag at session level only",
       {{"a=msid-semantic:", "a=ice-ufrag:Kx7Q", true}, {"a=ice-ufrag:", "", false, 1}},
       {},
       "ok"},
      {"no ice-ufrag", {{"a=ice-ufrag:", ""}}, {}, "invalid_non_trickle_sdp"},
      {"no sctp-port", {{"a=sctp-port:", ""}}, {}, "invalid_non_trickle_sdp"},
      {"no mid", {{"a=mid:", ""}, {"a=group:", ""}}, {}, "invalid_non_trickle_sdp"},
      {"no setup", {{"a=setup:", ""}}, {}, "invalid_non_trickle_sdp"},
      {"sctp-port leading zero",
       {{"a=sctp-port:", "a=sctp-port:05000"}},
       {},
       "invalid_non_trickle_sdp"},
      {"sctp-port 65536", {{"a=sctp-port:", "a=sctp-port:65536"}}, {}, "invalid_non_trickle_sdp"},
      {"max-message-size leading zeros",
       {{"a=max-message-size:", "a=max-message-size:0000262144"}},
       {},
       "ok"},
      {"max-message-size too large",
       {{"a=max-message-size:", "a=max-message-size:4294967296"}},
       {},
       "invalid_non_trickle_sdp"},
      {"candidate ufrag differs",
       {{"a=candidate:", candidate(1, " ufrag Zz9Q")}},
       {},
       "invalid_non_trickle_sdp"},
      {"candidate ufrag equal", {{"a=candidate:", candidate(1, " ufrag Kx7Q")}}, {}, "ok"},
      {"msid-semantic with stream",
       {{"a=msid-semantic:", "a=msid-semantic: WMS stream"}},
       {},
       "invalid_non_trickle_sdp"},
      {"msid-semantic WMS *", {{"a=msid-semantic:", "a=msid-semantic:WMS *"}}, {}, "ok"},
      {"ice-options renomination", {{"a=ice-options:", "a=ice-options:renomination"}}, {}, "ok"},
      {"ice-options other",
       {{"a=ice-options:", "a=ice-options:ice2"}},
       {},
       "invalid_non_trickle_sdp"},
      {"second m= line",
       {{"", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"}},
       {},
       "invalid_non_trickle_sdp"},
      {"m= port with leading zero",
       {{"m=", "m=application 09 UDP/DTLS/SCTP webrtc-datachannel"}},
       {},
       "invalid_non_trickle_sdp"},
      {"m= legacy SCTP", {{"m=", "m=application 9 DTLS/SCTP 5000"}}, {}, "invalid_non_trickle_sdp"},
      {"second c= line", {{"", "c=IN IP4 127.0.0.1"}}, {}, "invalid_non_trickle_sdp"},
      {"c= family mismatch", {{"c=", "c=IN IP6 127.0.0.1"}}, {}, "invalid_non_trickle_sdp"},
      {"c= before m=", {{"c=", ""}, {"a=group:", "c=IN IP4 127.0.0.1", true}}, {}, "ok"},
      {"unknown attribute", {{"", "a=rtcp:9 IN IP4 0.0.0.0"}}, {}, "invalid_non_trickle_sdp"},
      {"attribute name case", {{"a=setup:", "a=Setup:actpass"}}, {}, "invalid_non_trickle_sdp"},
      {"extmap-allow-mixed after m=",
       {{"a=extmap-allow-mixed", ""}, {"", "a=extmap-allow-mixed"}},
       {},
       "invalid_non_trickle_sdp"},
      {"mid before m=",
       {{"a=mid:", ""}, {"a=group:", "a=mid:0", true}},
       {},
       "invalid_non_trickle_sdp"},
      {"sendrecv after m=", {{"", "a=sendrecv"}}, {}, "ok"},
      {"sendrecv repeated",
       {{"", "a=sendrecv"}, {"", "a=sendrecv"}},
       {},
       "invalid_non_trickle_sdp"},
      {"other line type", {{"", "b=AS:30"}}, {}, "invalid_non_trickle_sdp"},
      {"short line", {{"", "a"}}, {}, "invalid_non_trickle_sdp"},
      {"line of 513 bytes",
       {{"", "a=ice-options:" + std::string(499, 'x')}},
       {},
       "invalid_non_trickle_sdp"},
      {"bare LF inside a line",
       {{"a=sctp-port:", "a=sctp-port:5000\na=x"}},
       {},
       "invalid_non_trickle_sdp"},
  };
  const std::string offer = read_sdp_fixture("browser_offer_data.sdp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(edit_sdp(offer, c.edits), c.type, false), c.expected);
  }
}

TEST(SdpValidate, CandidateLimit) {
  std::string sdp = edit_sdp(
      read_sdp_fixture("browser_offer_data.sdp"),
      {{"a=candidate:", ""}, {"a=candidate:", ""}, {"a=candidate:", ""}, {"a=candidate:", ""}});
  for (int i = 1; i <= 32; ++i) {
    sdp += candidate(i) + "\r\n";
  }
  EXPECT_EQ(outcome(sdp, "offer", false), "ok");
  EXPECT_EQ(outcome(sdp + candidate(33) + "\r\n", "offer", false), "invalid_non_trickle_sdp");
}

// Drops each line in turn: lines the profile requires must fail, optional ones must not.
TEST(SdpValidate, TruncationLadder) {
  const std::string offer = read_sdp_fixture("browser_offer_data.sdp");
  const auto lines = sdp_lines(offer);
  const std::vector<std::string> optional = {"a=group:",         "a=extmap-allow-mixed",
                                             "a=msid-semantic:", "a=candidate:",
                                             "a=ice-options:",   "a=max-message-size:"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto shorter = lines;
    shorter.erase(shorter.begin() + static_cast<long>(i));
    bool is_optional = false;
    for (const auto& prefix : optional) {
      is_optional = is_optional || lines[i].rfind(prefix, 0) == 0;
    }
    const std::string expected =
        !is_optional ? (lines[i].rfind("a=fingerprint:", 0) == 0 ? "missing_sha256_dtls_fingerprint"
                                                                 : "invalid_non_trickle_sdp")
                     : "ok";
    EXPECT_EQ(outcome(testing::join_sdp(shorter), "offer", false), expected);
  }
  // Every byte prefix ends cleanly; cut before the last required line, none is accepted.
  const std::size_t last_required = offer.find("a=sctp-port:") + 13;
  for (std::size_t n = 0; n < offer.size(); ++n) {
    const std::string code = outcome(offer.substr(0, n), "offer", false);
    if (n < last_required) {
      EXPECT_NE(code, "ok") << n;
    } else {
      EXPECT_TRUE(code == "ok" || code == "invalid_non_trickle_sdp") << n << " " << code;
    }
  }
}

}  // namespace
}  // namespace quillmere::private_link
