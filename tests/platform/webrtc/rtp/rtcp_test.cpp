#include "platform/webrtc/rtp/rtcp.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/errors.hpp"
#include "tests/platform/webrtc/rtp/fixtures.hpp"

namespace webrtc::rtp {
namespace {

using testing::fixture;
using testing::hex;

struct FixtureCase {
  const char* file;
  std::vector<RtcpPacket> expected;
};

std::vector<FixtureCase> fixture_cases() {
  ReportBlock block{0x55667788, 16, -2, 0x00010010, 0x20, 0x30, 0x40};
  return {
      {"sr.bin", {SenderReport{0x11223344, 0xe000000080000000ULL, 0x1000, 5, 0xa00, {}}}},
      {"rr.bin", {ReceiverReport{0x11223344, {block}}}},
      {"sdes.bin", {Sdes{{{0x11223344, {{1, "abcd"}}}}}}},
      {"bye.bin", {Bye{{0x11223344}, "bye"}}},
      {"nack.bin", {Nack{1, 0x11223344, {100, 101, 103}}}},
      {"pli.bin", {Pli{1, 0x11223344}}},
      {"fir.bin", {Fir{1, {{0x11223344, 7}}}}},
      {"remb.bin", {Remb{1, 1'000'000, {0x11223344}}}},
      {"twcc.bin",
       {TransportFeedback{
           1, 0x11223344, 1, 0x10, 7, {{1, true, 4}, {2, false, 0}, {3, true, -4}}}}},
      {"compound.bin", {ReceiverReport{1, {}}, Pli{1, 0x11223344}}},
  };
}

TEST(Rtcp, FixturesParseAndRoundTripByteExact) {
  for (const FixtureCase& c : fixture_cases()) {
    SCOPED_TRACE(c.file);
    const base::Bytes bytes = fixture(std::string("rtcp/") + c.file);
    auto parsed = parse_rtcp(bytes);
    ASSERT_TRUE(parsed) << parsed.error().code << " " << parsed.error().detail;
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(serialize_rtcp(*parsed).value(), bytes);
  }
}

TEST(Rtcp, EveryTruncationFailsCleanly) {
  for (const FixtureCase& c : fixture_cases()) {
    if (c.expected.size() > 1) {
      continue;  // a compound's first packet alone is valid
    }
    SCOPED_TRACE(c.file);
    const base::Bytes bytes = fixture(std::string("rtcp/") + c.file);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(parse_rtcp(base::ByteView(bytes).first(n))) << n;
    }
  }
}

TEST(Rtcp, MalformedCompoundsFailWithTheirCode) {
  struct Case {
    const char* name;
    const char* hex;
    std::string_view code;
  } cases[] = {
      {"version 1", "41c90001 00000001", errors::kBadVersion},
      {"length word beyond datagram", "80c90002 00000001", errors::kRtcpTooShort},
      {"report block announced, missing", "81c90001 00000001", errors::kRtcpTooShort},
      {"SDES chunk without terminator", "81ca0002 11223344 01026162", errors::kRtcpTooShort},
      {"BYE reason overruns", "81cb0002 11223344 09627965", errors::kRtcpTooShort},
      {"padding count zero", "a0c90001 00000000", errors::kRtcpBadPacket},
      {"padding beyond body", "a0c90001 00000009", errors::kRtcpBadPacket},
      {"feedback without media SSRC", "81cd0001 00000001", errors::kRtcpTooShort},
      {"FIR with media source set", "84ce0004 00000001 00000005 11223344 07000000",
       errors::kRtcpBadPacket},
      {"transport feedback reserved symbol",
       "8fcd0005 00000001 11223344 0001 0001 000010 00 "
       "7001 0000",
       errors::kRtcpBadPacket},
      {"transport feedback deltas missing",
       "8fcd0005 00000001 11223344 0001 0002 000010 00 "
       "4002 0000",
       errors::kRtcpTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_rtcp(hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
  }
}

TEST(Rtcp, TransportFeedbackRunLengthAndOneBitChunks) {
  // A run of 20 "small delta" packets, then a one-bit vector chunk: received, lost x13.
  std::string text = "8fcd000b 00000001 11223344 0100 0022 fffffe 01 2014 a000";
  for (int i = 0; i < 20; ++i) {
    text += " 01";
  }
  text += " 02 000000";
  auto p = parse_rtcp(hex(text));
  ASSERT_TRUE(p) << p.error().code << " " << p.error().detail;
  const auto& fb = std::get<TransportFeedback>(p->at(0));
  ASSERT_EQ(fb.packets.size(), 34U);
  EXPECT_EQ(fb.reference_time, -2);
  EXPECT_EQ(fb.packets[19], (PacketStatus{0x0113, true, 1}));
  EXPECT_EQ(fb.packets[20], (PacketStatus{0x0114, true, 2}));
  EXPECT_FALSE(fb.packets[21].received);
  EXPECT_FALSE(fb.packets[33].received);
  // Our writer uses two-bit chunks; reading it back gives the same statuses.
  EXPECT_EQ(parse_rtcp(serialize_rtcp(*p).value()).value(), *p);
}

TEST(Rtcp, NackPairsAndRembRoundTrip) {
  const Nack nack{1, 2, {10, 11, 26, 27, 30, 65535, 0}};
  auto bytes = serialize_rtcp({nack}).value();
  EXPECT_EQ(std::get<Nack>(parse_rtcp(bytes).value().at(0)), nack);
  // 10 Mbit/s needs an exponent; the mantissa keeps 18 bits.
  const Remb remb{1, 10'000'000, {7, 8}};
  auto got = std::get<Remb>(parse_rtcp(serialize_rtcp({remb}).value()).value().at(0));
  EXPECT_EQ(got.bitrate_bps, 10'000'000U);
  EXPECT_EQ(got.ssrcs, remb.ssrcs);
  EXPECT_EQ(serialize_rtcp({ReceiverReport{1, std::vector<ReportBlock>(32)}}).error().code,
            errors::kRtcpBadPacket);
}

TEST(Rtcp, UnknownTypesAreKeptWhole) {
  const base::Bytes app = hex("80cc0002 00000001 6e616d65");
  auto p = parse_rtcp(app);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<UnknownRtcp>(p->at(0)).bytes, app);
  EXPECT_EQ(serialize_rtcp(*p).value(), app);
}

}  // namespace
}  // namespace webrtc::rtp
