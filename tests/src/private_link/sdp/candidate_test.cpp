#include "src/private_link/sdp/candidate.hpp"

#include <gtest/gtest.h>

#include "src/private_link/sdp/address.hpp"
#include "src/private_link/sdp/mids.hpp"

namespace quillmere::private_link {
namespace {

TEST(SdpAddress, IpLiteralsAndFamilies) {
  struct Case {
    const char* text;
    bool any, v4, v6;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true, false},
      {"0.0.0.0", true, true, false},
      {"255.255.255.255", true, true, false},
      {"256.1.1.1", false, false, false},
      {"01.2.3.4", false, false, false},
      {"1.2.3", false, false, false},
      {"1.2.3.4.5", false, false, false},
      {"1.2.3.", false, false, false},
      {"::", true, false, true},
      {"::1", true, false, true},
      {"fd00::2", true, false, true},
      {"2001:db8:0:0:0:0:0:1", true, false, true},
      {"2001:0db8::0001", true, false, true},
      {"::ffff:192.0.2.1", true, false, true},
      {"1:2:3:4:5:6:1.2.3.4", true, false, true},
      {"1:2:3:4:5:6:7:8:9", false, false, false},
      {"1:2:3:4:5:6:7", false, false, false},
      {"1:2:3:4:5:6:7::8", false, false, false},  // "::" must stand for at least one group
      {"1::2::3", false, false, false},
      {":1::2", false, false, false},
      {"1::2:", false, false, false},
      {"12345::", false, false, false},
      {"1.2.3.4::", false, false, false},
      {"[::1]", false, false, false},
      {"fe80::1%eth0", false, false, false},
      {"::ffff:1.2.3.04", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_ip(c.text), c.any);
    EXPECT_EQ(is_valid_ip(c.text, '4'), c.v4);
    EXPECT_EQ(is_valid_ip(c.text, '6'), c.v6);
    EXPECT_FALSE(is_valid_ip(c.text, 'x'));
  }
  const auto mapped = parse_ip_literal("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes[10], 0xff);
  EXPECT_EQ(mapped->bytes[12], 192);
  EXPECT_EQ(mapped->bytes[15], 1);
}

TEST(SdpAddress, MidsAndMdnsNames) {
  for (const char* mid : {"data", "0", "1", "007", "999"}) {
    EXPECT_TRUE(is_valid_mid(mid)) << mid;
  }
  for (const char* mid : {"", "1000", "Data", "a", "-1", "0 "}) {
    EXPECT_FALSE(is_valid_mid(mid)) << mid;
  }
  EXPECT_TRUE(is_mdns_local("6f1c5e9a-2b3d-4c8e-9f10-aBcDeF012345.local"));
  EXPECT_FALSE(is_mdns_local("6f1c5e9a-2b3d-4c8e-9f10-abcdef012345.LOCAL"));
  EXPECT_FALSE(is_mdns_local("6f1c5e9a2-b3d-4c8e-9f10-abcdef012345.local"));
  EXPECT_FALSE(is_mdns_local("6f1c5e9a-2b3d-4c8e-9f10-abcdef01234g.local"));
  EXPECT_FALSE(is_mdns_local("6f1c5e9a-2b3d-4c8e-9f10-abcdef012345.localx"));
}

constexpr const char* kMdns = "6f1c5e9a-2b3d-4c8e-9f10-abcdef012345.local";

TEST(SdpCandidate, Grammar) {
  struct Case {
    std::string value;
    std::optional<std::string> ufrag;  // nothing: refused
  };
  const std::string host = "1a2b 1 UDP 2130706431 192.0.2.1 50000 typ host";
  const Case cases[] = {
      {host, ""},
      {"1a-2b 1 udp 2130706431 192.0.2.1 50000 typ host", std::nullopt},
      {"1a2b 2 udp 2130706431 192.0.2.1 50000 typ host", std::nullopt},
      {"1a2b 1 sctp 2130706431 192.0.2.1 50000 typ host", std::nullopt},
      {"1a2b 1 udp 0 192.0.2.1 50000 typ host", std::nullopt},
      {"1a2b 1 udp 4294967296 192.0.2.1 50000 typ host", std::nullopt},
      {"1a2b 1 udp 4294967295 192.0.2.1 50000 typ host", ""},
      {"1a2b 1 udp 1 192.0.2.1 0 typ host", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 000009 typ host", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 09999 typ host", ""},
      {"1a2b 1 udp 1 192.0.2.1 65536 typ host", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 TYP host", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ Host", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1  9 typ host", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host ", std::nullopt},
      {"123456789012345678901234567890123 1 udp 1 192.0.2.1 9 typ host", std::nullopt},
      {std::string("1a2b 1 udp 1 ") + kMdns + " 9 typ host", ""},
      {std::string("1a2b 1 udp 1 ") + kMdns + " 9 typ srflx raddr 0.0.0.0 rport 0", std::nullopt},
      {"1a2b 1 udp 1 example.com 9 typ host", std::nullopt},
      {"1a2b 1 udp 1 fd00::2 9 typ srflx raddr 0.0.0.0 rport 0", ""},
      {"1a2b 1 udp 1 192.0.2.1 9 typ relay raddr 198.51.100.1 rport 65535", ""},
      {"1a2b 1 udp 1 192.0.2.1 9 typ relay raddr 198.51.100.1 rport 65536", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host raddr 0.0.0.0 rport 0", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ srflx raddr 0.0.0.0", std::nullopt},
      {std::string("1a2b 1 udp 1 192.0.2.1 9 typ srflx raddr ") + kMdns + " rport 0", std::nullopt},
      {"1a2b 1 tcp 1 192.0.2.1 9 typ host tcptype passive", ""},
      {"1a2b 1 TCP 1 192.0.2.1 9 typ host tcptype so", ""},
      {"1a2b 1 tcp 1 192.0.2.1 9 typ host", std::nullopt},
      {"1a2b 1 tcp 1 192.0.2.1 9 typ host tcptype sideways", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host tcptype active", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host ufrag abcd generation 0", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host generation 0 ufrag abcd network-id 7 network-cost 50",
       "abcd"},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host generation 0 generation 1", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host generation", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host generation 123456", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host ufrag abc", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host network-cost 1000", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9 typ host foo bar", std::nullopt},
      {"1a2b 1 udp 1 192.0.2.1 9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_and_validate_candidate(c.value), c.ufrag);
  }
}

SocketAddress address(const char* ip, std::uint16_t port) {
  return {*parse_ip_literal(ip), port};
}

TEST(SdpCandidate, ExtractionReadsLooselyAndSkipsNames) {
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 1 192.0.2.1 5000 typ host\r\n"
      "a=candidate:2 1 udp 1  fd00::2\t5001 typ SRFLX raddr 0.0.0.0 rport 0\r\r\n"
      "a=candidate:3 1 udp 1 " +
      std::string(kMdns) +
      " 5002 typ host\r\n"
      "a=candidate:4 1 udp 1 192.0.2.4 70000 typ host\r\n"
      "a=candidate:5 1 udp 1 192.0.2.5 5005 x prflx\n"
      "a=candidate:6 1 udp 1 192.0.2.1 5000 typ relay\r\n"
      "a=candidate:7 1 udp 1 192.0.2.7 5007\r\n"
      "a=candidate:1 1 udp 1 192.0.2.1 5000 typ host";
  const std::vector<RemoteCandidate> expected = {
      {address("192.0.2.1", 5000), "host"},  {address("fd00::2", 5001), "srflx"},
      {address("192.0.2.5", 5005), "host"},  // no "typ" field
      {address("192.0.2.1", 5000), "relay"}, {address("192.0.2.1", 5000), "host"},
  };
  EXPECT_EQ(extract_remote_candidates(sdp), expected);
}

TEST(SdpCandidate, RelayOnlyFilter) {
  const std::string no_relay =
      "v=0\r\na=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n"
      "a=candidate:2 1 udp 1 192.0.2.2 9 typ srflx raddr 0.0.0.0 rport 0";
  EXPECT_EQ(filter_sdp_candidates_relay_only(no_relay), no_relay);

  const std::string mixed =
      "v=0\n"
      "a=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n"
      "\r\n"
      "a=candidate:\r\n"
      "a=candidate:3 1 udp 1 192.0.2.3 9 typ RELAY raddr 0.0.0.0 rport 0\r\r\n"
      "a=candidate:4 1 udp 1 192.0.2.4 9 typ srflx\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(filter_sdp_candidates_relay_only(mixed),
            "v=0\r\n"
            "\r\n"
            "a=candidate:3 1 udp 1 192.0.2.3 9 typ RELAY raddr 0.0.0.0 rport 0\r\n"
            "a=end-of-candidates\r\n");
}

TEST(SdpMids, RewriteMapsMidAndBundleTokens) {
  const std::vector<MidPair> pairs = {{"0", "app"}, {"1", "cam"}, {"1", "ignored"}};
  const std::string in =
      "v=0\r\n"
      "a=group:BUNDLE 0 1 7\r\n"
      "\r\n"
      "a=mid:0\n"
      "a=mid:1\r\n"
      "a=mid:2\r\n"
      "a=mid:\r\n"
      "a=group:LS 0 1";
  EXPECT_EQ(rewrite_sdp_mids(in, pairs),
            "v=0\r\n"
            "a=group:BUNDLE app cam 7\r\n"
            "\r\n"
            "a=mid:app\r\n"
            "a=mid:cam\r\n"
            "a=mid:2\r\n"
            "a=mid:\r\n"
            "a=group:LS 0 1\r\n");
  // A text that already ends in CR LF gets no second, empty last line.
  EXPECT_EQ(rewrite_sdp_mids("a=mid:0\r\n", pairs), "a=mid:app\r\n");
}

}  // namespace
}  // namespace quillmere::private_link
