#include "platform/webrtc/stun/socket_address.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace webrtc::stun {
namespace {

TEST(SocketAddress, ParsesAndFormatsBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1:3478", true},
      {"[2001:db8::1]:19302", true},
      {"[::1]:0", true},
      {"192.0.2.1", false},
      {"192.0.2.1:65536", false},
      {"[192.0.2.1]:1", false},
      {"2001:db8::1:80", false},
      {"host:80", false},
      {"[2001:db8::1]", false},
      {"192.0.2.1:+80", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SocketAddress::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->to_string(), c.text);
      sockaddr_storage storage{};
      std::size_t length = parsed->to_sockaddr(storage);
      auto back = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *parsed);
    }
  }
}

TEST(SocketAddress, LoopbackAndUnspecified) {
  EXPECT_TRUE(IpAddress::parse("127.3.4.5")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_FALSE(IpAddress::parse("fe80::1%eth0"));
  EXPECT_NE(*IpAddress::parse("0.0.0.1"), *IpAddress::parse("::1"));
}

}  // namespace
}  // namespace webrtc::stun
