#include "platform/webrtc/peer/description.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/webrtc/peer/fingerprint.hpp"

namespace webrtc::peer {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/peer/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::string_view kFingerprint =
    "sha-256 58:15:75:2D:EF:68:9E:EC:2F:8E:9C:9D:AF:5F:18:05:A9:04:31:22:93:52:4A:DF:D8:80:32:"
    "95:8D:34:4C:17";

std::string without(std::string sdp, std::string_view prefix) {
  const std::size_t at = sdp.find(prefix);
  EXPECT_NE(at, std::string::npos) << prefix;
  return at == std::string::npos ? sdp : sdp.erase(at, sdp.find("\r\n", at) + 2 - at);
}

std::string with(std::string sdp, std::string_view prefix, std::string_view line) {
  const std::size_t at = sdp.find(prefix);
  EXPECT_NE(at, std::string::npos) << prefix;
  return at == std::string::npos ? sdp : sdp.replace(at, sdp.find("\r\n", at) - at, line);
}

TEST(Description, ReadsTheProfileForm) {
  auto d = parse_description(fixture("answer.sdp"));
  ASSERT_TRUE(d) << d.error().code << " " << d.error().detail;
  EXPECT_EQ(d->ice.ufrag, "Ab3d");
  EXPECT_EQ(d->ice.pwd, "0123456789abcdefABCDEF");
  EXPECT_EQ(format_sha256_fingerprint(d->fingerprint), kFingerprint);
  EXPECT_EQ(d->setup, Setup::passive);
  EXPECT_EQ(d->sctp_port, 5000);
  EXPECT_EQ(d->max_message_size, 262144u);
  ASSERT_EQ(d->candidates.size(), 2u);
  EXPECT_EQ(d->candidates[1].type, ice::CandidateType::srflx);
  EXPECT_EQ(d->candidates[1].address, *ice::SocketAddress::parse("203.0.113.9:45001"));
}

// Session-level values, another section before the data one, the older DTLS/SCTP form with
// a=sctpmap, LF line ends, a mixed-case hash name, and candidates we cannot use (TCP, an
// unresolved name, component 2).
TEST(Description, ReadsTheOlderFormAndSkipsWhatItCannotUse) {
  auto d = parse_description(fixture("legacy_offer.sdp"));
  ASSERT_TRUE(d) << d.error().code << " " << d.error().detail;
  EXPECT_EQ(d->ice.ufrag, "sessUF");
  EXPECT_EQ(format_sha256_fingerprint(d->fingerprint), kFingerprint);
  EXPECT_EQ(d->setup, Setup::actpass);
  EXPECT_EQ(d->mid, "data");
  EXPECT_EQ(d->sctp_port, 5002);
  EXPECT_FALSE(d->max_message_size);
  ASSERT_EQ(d->candidates.size(), 1u);
  EXPECT_EQ(d->candidates[0].address, *ice::SocketAddress::parse("127.0.0.1:42701"));

  // There the format is the port itself: without a=sctpmap, a format of zero names no port.
  std::string zero = fixture("legacy_offer.sdp");
  zero.replace(zero.find("DTLS/SCTP 5002"), 14, "DTLS/SCTP 0");
  const std::size_t map = zero.find("a=sctpmap:");
  zero.erase(map, zero.find('\n', map) + 1 - map);
  auto refused = parse_description(zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "sdp_invalid");
}

TEST(Description, RefusesWhatTheDataPathCannotDoWithout) {
  const std::string good = fixture("answer.sdp");
  struct Case {
    std::string name;
    std::string sdp;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no ufrag", without(good, "a=ice-ufrag:"), "sdp_invalid"},
      {"no pwd", without(good, "a=ice-pwd:"), "sdp_invalid"},
      {"no fingerprint", without(good, "a=fingerprint:"), "sdp_missing_fingerprint"},
      {"sha-1 only",
       with(good, "a=fingerprint:",
            "a=fingerprint:sha-1 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD"),
       "sdp_missing_fingerprint"},
      {"short sha-256", with(good, "a=fingerprint:", "a=fingerprint:sha-256 58:15"),
       "sdp_missing_fingerprint"},
      {"no candidates", without(without(good, "a=candidate:1 "), "a=candidate:2 "), "sdp_invalid"},
      {"bad setup", with(good, "a=setup:", "a=setup:holdconn"), "sdp_invalid"},
      {"port zero", with(good, "a=sctp-port:", "a=sctp-port:0"), "sdp_invalid"},
      {"port too big", with(good, "a=sctp-port:", "a=sctp-port:65536"), "sdp_invalid"},
      {"bad size", with(good, "a=max-message-size:", "a=max-message-size:-1"), "sdp_invalid"},
      {"no data section", with(good, "m=application", "m=video 9 UDP/TLS/RTP/SAVPF 96"),
       "sdp_invalid"},
      {"empty", "", "sdp_invalid"},
      {"too long", good + std::string(65536, 'x'), "sdp_invalid"},
  };
  for (const Case& c : cases) {
    auto d = parse_description(c.sdp);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().code, c.code) << c.name << ": " << d.error().detail;
  }
}

TEST(Description, WritesApplicationFirstAndReadsBackWhatItWrote) {
  Description d;
  d.ice = {"ufrg", "passwordpasswordpassword"};
  d.fingerprint = *parse_sha256_fingerprint(kFingerprint);
  d.setup = Setup::active;
  d.candidates = {ice::make_host_candidate(*ice::SocketAddress::parse("[2001:db8::5]:4000")),
                  ice::make_host_candidate(*ice::SocketAddress::parse("192.0.2.4:4001"))};
  d.sctp_port = 5000;
  d.max_message_size = 1024;
  const std::string text = write_description(d, 42);
  EXPECT_TRUE(text.starts_with("v=0\r\no=- 42 1 IN IP4 0.0.0.0\r\n"));
  EXPECT_NE(text.find("\r\nm=application 4000 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                      "c=IN IP6 2001:db8::5\r\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("a=end-of-candidates\r\n"));
  auto back = parse_description(text);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(back->ice.ufrag, d.ice.ufrag);
  EXPECT_EQ(back->ice.pwd, d.ice.pwd);
  EXPECT_EQ(back->fingerprint, d.fingerprint);
  EXPECT_EQ(back->setup, d.setup);
  EXPECT_EQ(back->max_message_size, d.max_message_size);
  ASSERT_EQ(back->candidates.size(), 2u);
  EXPECT_EQ(back->candidates[0].address, d.candidates[0].address);
  EXPECT_EQ(back->candidates[1].priority, d.candidates[1].priority);
}

}  // namespace
}  // namespace webrtc::peer
