#include "src/remote_desktop/pointer_packet.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace quillmere::remote_desktop::wire {
namespace {

base::Bytes packet_bytes(std::uint8_t type, std::uint32_t sequence, float x, float y) {
  auto u32 = [](base::Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  base::Bytes out{type};
  u32(out, sequence);
  u32(out, std::bit_cast<std::uint32_t>(x));
  u32(out, std::bit_cast<std::uint32_t>(y));
  return out;
}

TEST(PointerPacket, FixtureIsLittleEndianTypeSequenceXY) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/remote_desktop/pointer/pointer_move.bin",
                   std::ios::binary);
  const base::Bytes fixture{std::istreambuf_iterator<char>(in), {}};
  const base::Bytes expected = {0x01, 0x2a, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x3f, 0x00, 0x00, 0x80, 0x3e};
  ASSERT_EQ(fixture, expected);
  const PointerPacket packet{42, 0.5f, 0.25f};
  auto encoded = encode_pointer_move(packet);
  EXPECT_EQ(base::Bytes(encoded.begin(), encoded.end()), fixture);
  EXPECT_EQ(decode_pointer_move(fixture), packet);
}

TEST(PointerPacket, DecodeAcceptsOnlyThirteenBytesOfTypeOneInsideTheUnitSquare) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float above_one = std::nextafter(1.0f, 2.0f);  // 1.0000001
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool ok;
  };
  base::Bytes twelve = packet_bytes(1, 1, 0.5f, 0.5f);
  twelve.pop_back();
  base::Bytes fourteen = packet_bytes(1, 1, 0.5f, 0.5f);
  fourteen.push_back(0);
  const Case cases[] = {
      {"corners", packet_bytes(1, 0xFFFFFFFF, 1.0f, 0.0f), true},
      {"negative zero", packet_bytes(1, 0, -0.0f, -0.0f), true},
      {"12 bytes", twelve, false},
      {"14 bytes", fourteen, false},
      {"type 2", packet_bytes(2, 1, 0.5f, 0.5f), false},
      {"type 0", packet_bytes(0, 1, 0.5f, 0.5f), false},
      {"x just above 1", packet_bytes(1, 1, above_one, 0.5f), false},
      {"y below 0", packet_bytes(1, 1, 0.5f, -1e-30f), false},
      {"x NaN", packet_bytes(1, 1, nan, 0.5f), false},
      {"y NaN", packet_bytes(1, 1, 0.5f, nan), false},
      {"x inf", packet_bytes(1, 1, std::numeric_limits<float>::infinity(), 0.5f), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = decode_pointer_move(c.bytes);
    ASSERT_EQ(packet.has_value(), c.ok);
    if (!packet) {
      EXPECT_EQ(packet.error().code, "invalid_pointer");
    }
  }
}

TEST(PointerPacket, EveryTruncationIsRefused) {
  const base::Bytes whole = packet_bytes(1, 7, 0.125f, 0.875f);
  ASSERT_TRUE(decode_pointer_move(whole));
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    auto packet = decode_pointer_move(base::ByteView(whole).first(n));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().code, "invalid_pointer");
  }
}

TEST(PointerSequence, WriterNumbersFromOneAndOnlyAcceptedPacketsCount) {
  PointerSequenceCounter counter;
  EXPECT_EQ(counter.next(), 1u);
  counter.accepted();
  EXPECT_EQ(counter.next(), 2u);
  // Neither a full channel nor a failed write advances the count: the retry or the next
  // position carries the same number.
  EXPECT_EQ(counter.next(), 2u);

  PointerSequenceCounter near_wrap(0xFFFFFFFE);
  EXPECT_EQ(near_wrap.next(), 0xFFFFFFFFu);
  near_wrap.accepted();
  EXPECT_EQ(near_wrap.next(), 0u);
  near_wrap.accepted();
  EXPECT_EQ(near_wrap.next(), 1u);
}

TEST(PointerSequence, ReaderDropsLateRepeatedAndReorderedPackets) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> arriving;
    std::vector<std::uint32_t> accepted;
  };
  const Case cases[] = {
      {"reordered and repeated", {5, 4, 5, 6}, {5, 6}},
      {"any first packet", {0xFFFFFFF0, 1}, {0xFFFFFFF0, 1}},
      {"wrap to 1 is newer", {0xFFFFFFFF, 1, 0}, {0xFFFFFFFF, 1}},
      {"wrap to 0 is newer", {0xFFFFFFFF, 0, 1}, {0xFFFFFFFF, 0, 1}},
      {"half the space ahead counts as behind", {1, 0x80000001, 0x80000000}, {1, 0x80000000}},
      {"gaps are fine", {1, 100, 99, 101}, {1, 100, 101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerSequenceFilter filter;
    std::vector<std::uint32_t> accepted;
    for (auto sequence : c.arriving) {
      if (filter.accept(sequence)) {
        accepted.push_back(sequence);
      }
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::wire
