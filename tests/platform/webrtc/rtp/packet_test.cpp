#include "platform/webrtc/rtp/packet.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/errors.hpp"
#include "tests/platform/webrtc/rtp/fixtures.hpp"

namespace webrtc::rtp {
namespace {

using testing::fixture;
using testing::hex;

TEST(RtpPacket, FixturesParseAndRoundTripByteExact) {
  struct Case {
    const char* file;
    bool marker;
    std::uint16_t seq;
    std::vector<std::uint32_t> csrcs;
    std::vector<HeaderExtension> extensions;
    base::Bytes payload;
    std::uint8_t padding;
  } cases[] = {
      {"basic.bin", false, 1, {}, {}, hex("deadbeef"), 0},
      {"marker_csrc.bin", true, 0xffff, {10, 11}, {}, hex("0102"), 0},
      {"one_byte_ext.bin", false, 1, {}, {{1, hex("aa")}, {2, hex("bbcc")}}, hex("cafe"), 0},
      {"two_byte_ext.bin", false, 2, {}, {{20, hex("aabb")}, {20, {}}}, hex("cafe"), 0},
      {"padding.bin", false, 3, {}, {}, hex("dead"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const base::Bytes bytes = fixture(std::string("rtp/") + c.file);
    auto p = parse_rtp(bytes);
    ASSERT_TRUE(p) << p.error().code;
    EXPECT_EQ(p->marker, c.marker);
    EXPECT_EQ(p->payload_type, 0x60);
    EXPECT_EQ(p->sequence, c.seq);
    EXPECT_EQ(p->timestamp, 100U);
    EXPECT_EQ(p->ssrc, 0x11223344U);
    EXPECT_EQ(p->csrcs, c.csrcs);
    EXPECT_EQ(p->extensions, c.extensions);
    EXPECT_EQ(p->payload, c.payload);
    EXPECT_EQ(p->padding, c.padding);
    EXPECT_EQ(serialize_rtp(*p).value(), bytes);
  }
}

TEST(RtpPacket, MalformedPacketsFailWithTheirCode) {
  struct Case {
    const char* name;
    const char* hex;
    std::string_view code;
  } cases[] = {
      {"eleven bytes", "8060000100000064112233", errors::kTooShort},
      {"version 1", "406000010000006411223344", errors::kBadVersion},
      {"CSRC list cut", "826000010000006411223344 0000000a", errors::kTooShort},
      {"extension header cut", "906000010000006411223344 bede", errors::kTooShort},
      {"extension block cut", "906000010000006411223344 bede0002 10aa21bb", errors::kTooShort},
      {"one-byte element overruns", "906000010000006411223344 bede0001 30aabbcc",
       errors::kBadPacket},
      {"two-byte element overruns", "906000010000006411223344 10000001 0105aabb",
       errors::kBadPacket},
      {"padding count zero", "a06000010000006411223344 dead00", errors::kBadPacket},
      {"padding beyond payload", "a06000010000006411223344 dead05", errors::kBadPacket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_rtp(hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
  }
}

TEST(RtpPacket, ExtensionFormIsChosenByIdAndLength) {
  RtpPacket p;
  p.extensions = {{3, hex("0102")}};
  EXPECT_EQ(serialize_rtp(p).value()[12], 0xbe);
  p.extensions = {{3, base::Bytes(17, 1)}};  // too long for the one-byte form
  auto two = serialize_rtp(p).value();
  EXPECT_EQ(two[12], 0x10);
  EXPECT_EQ(parse_rtp(two).value().extensions, p.extensions);
  p.extensions = {{0, hex("01")}};
  EXPECT_EQ(serialize_rtp(p).error().code, errors::kBadPacket);
  p.extensions.clear();
  p.csrcs.assign(16, 1);
  EXPECT_EQ(serialize_rtp(p).error().code, errors::kBadPacket);
}

TEST(RtpPacket, UnknownExtensionProfileIsSkipped) {
  auto p = parse_rtp(hex("906000010000006411223344 abcd0001 01020304 ff"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->extensions.empty());
  EXPECT_EQ(p->payload, hex("ff"));
}

}  // namespace
}  // namespace webrtc::rtp
