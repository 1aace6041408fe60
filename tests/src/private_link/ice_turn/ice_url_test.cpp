#include "src/private_link/ice_turn/ice_url.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link::ice_turn {
namespace {

TEST(IceUrl, GrammarDefaultsAndQuirks) {
  struct Case {
    const char* text;
    std::optional<IceUrl> expected;
  };
  const Case cases[] = {
      {"stun:host", Stun{"host", 3478}},
      {"turns:host", Turn{"host", 5349, true, true}},
      {"turn:host?transport=tcp", Turn{"host", 3478, false, true}},
      {"TURN:Host?TRANSPORT=TCP", Turn{"Host", 3478, false, true}},
      {"turn:host:3479?transport=UDP", Turn{"host", 3479, false, false}},
      {"turns:host?transport=udp", std::nullopt},
      {"turns:host?transport=tcp", Turn{"host", 5349, true, true}},
      {"turn:host?transport=tcp&transport=udp", Turn{"host", 3478, false, false}},
      {"turn:host?foo&transport&transport=sctp&x=tcp", Turn{"host", 3478, false, false}},
      {"stun:[2001:db8::1]:19302", Stun{"2001:db8::1", 19302}},
      {"stun:[2001:db8::1]", Stun{"2001:db8::1", 3478}},
      {"stun:[2001:db8::1]x19302", Stun{"2001:db8::1", 3478}},
      {"stun:[2001:db8::1", std::nullopt},
      {"stun:[]:3478", std::nullopt},
      // An unbracketed IPv6 literal splits at its last colon: the text before it is the host.
      {"stun:2001:db8::1", Stun{"2001:db8:", 1}},
      {"stun:host:abc", Stun{"host", 3478}},
      {"stun:host:", Stun{"host", 3478}},
      {"stun:host:+19302", Stun{"host", 19302}},
      {"stun:host:65536", Stun{"host", 3478}},
      {"stun:host:-1", Stun{"host", 3478}},
      {"stun::3478", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:host?transport=tcp", Stun{"host", 3478}},
      {"  stun:host:1  ", Stun{"host", 1}},
      {"\tturn:h\n", Turn{"h", 3478, false, false}},
      {"host:3478", std::nullopt},
      {"stuns:host", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ice_url(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quillmere::private_link::ice_turn
