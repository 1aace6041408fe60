#include "platform/webrtc/ice/candidate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/webrtc/ice/credentials.hpp"
#include "platform/webrtc/ice/errors.hpp"

namespace webrtc::ice {
namespace {

TEST(IceCandidate, ParsesTheGrammarAndRoundTrips) {
  struct Case {
    const char* text;
    CandidateType type;
    const char* address;
    const char* related;  // "" when none
    std::size_t extensions;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", CandidateType::host,
       "192.0.2.1:5000", "", 0},
      {"a=candidate:abc+/ 1 UDP 1694498815 203.0.113.9 40000 typ srflx raddr 10.0.0.2 rport "
       "5000 generation 0 network-id 1",
       CandidateType::srflx, "203.0.113.9:40000", "10.0.0.2:5000", 2},
      {"candidate:9 1 udp 16777215 2001:db8::7 3478 typ relay raddr 2001:db8::1 rport 9",
       CandidateType::relay, "[2001:db8::7]:3478", "[2001:db8::1]:9", 0},
      {"candidate:x 1 udp 1 127.0.0.1 1 typ PRFLX", CandidateType::prflx, "127.0.0.1:1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_candidate(c.text);
    ASSERT_TRUE(parsed) << parsed.error().code;
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->transport, "udp");
    EXPECT_EQ(parsed->address.to_string(), c.address);
    EXPECT_EQ(parsed->related ? parsed->related->to_string() : "", c.related);
    EXPECT_EQ(parsed->extensions.size(), c.extensions);
    auto again = parse_candidate(format_candidate(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(IceCandidate, RejectsMalformedAttributes) {
  const std::string base = "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host";
  struct Case {
    std::string text;
    std::string_view code;
  };
  const Case cases[] = {
      {"", errors::kCandidateTooShort},
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ", errors::kCandidateTooShort},
      {"candidat:1 1 udp 1 192.0.2.1 5000 typ host", errors::kCandidateBadField},
      {"candidate:1 0 udp 1 192.0.2.1 5000 typ host", errors::kCandidateBadField},
      {"candidate:1 257 udp 1 192.0.2.1 5000 typ host", errors::kCandidateBadField},
      {"candidate:1 1 udp 4294967296 192.0.2.1 5000 typ host", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 192.0.2.1 65536 typ host", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 192.0.2.1 5000 type host", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ nat", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ host raddr 1.2.3.4", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ host  generation 0", errors::kCandidateBadField},
      {base + " generation", errors::kCandidateBadField},
      {base + " ", errors::kCandidateBadField},
      {"candidate:f%o 1 udp 1 192.0.2.1 5000 typ host", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 1.2.3.4\x01 5000 typ host", errors::kCandidateBadField},
      {"candidate:1 1 udp 1 abc.local 5000 typ host", errors::kCandidateUnresolved},
      {base + std::string(1000, 'x'), errors::kCandidateTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_candidate(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, c.code);
  }
  std::string many = base;
  for (int i = 0; i < 20; ++i) {
    many += " k v";
  }
  EXPECT_EQ(parse_candidate(many).error().code, errors::kCandidateTooLong);
}

TEST(IceCandidate, PrioritiesFollowRfc8445) {
  EXPECT_EQ(candidate_priority(CandidateType::host), 2130706431u);  // (126<<24)+(65535<<8)+255
  EXPECT_EQ(candidate_priority(CandidateType::srflx), 1694498815u);
  EXPECT_EQ(candidate_priority(CandidateType::relay, 0), 255u);
  // 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0)
  EXPECT_EQ(pair_priority(5, 3), (3ull << 32) + 10 + 1);
  EXPECT_EQ(pair_priority(3, 5), (3ull << 32) + 10);
  auto a = make_srflx_candidate(*SocketAddress::parse("203.0.113.1:1"),
                                *SocketAddress::parse("10.0.0.1:1"),
                                *SocketAddress::parse("192.0.2.1:3478"));
  auto b = make_srflx_candidate(*SocketAddress::parse("203.0.113.1:2"),
                                *SocketAddress::parse("10.0.0.1:2"),
                                *SocketAddress::parse("192.0.2.1:3478"));
  EXPECT_EQ(a.foundation, b.foundation);  // same type, base IP and server
  EXPECT_NE(a.foundation, make_host_candidate(a.base).foundation);
  EXPECT_EQ(a.related, a.base);
}

TEST(IceCredentials, FreshAndWithinTheGrammar) {
  auto a = generate_credentials();
  auto b = generate_credentials();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ufrag.size(), 8u);
  EXPECT_EQ(a->pwd.size(), 24u);
  EXPECT_NE(a->pwd, b->pwd);
  for (char c : a->ufrag + a->pwd) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
  }
}

}  // namespace
}  // namespace webrtc::ice
