#include "platform/webrtc/rtp/receive_buffer.hpp"

#include <gtest/gtest.h>

namespace webrtc::rtp {
namespace {

using namespace std::chrono_literals;

// Frame f spans packets 3f..3f+2 (sequence numbers from 65530, so they wrap); frame 0 and 4
// are IDR, the others not.
RtpPacket packet(int index) {
  const int frame = index / 3;
  RtpPacket p;
  p.sequence = static_cast<std::uint16_t>(65530 + index);
  p.timestamp = static_cast<std::uint32_t>(frame * 3000);
  p.marker = index % 3 == 2;
  const std::uint8_t type = frame % 4 == 0 ? 0x65 : 0x41;
  p.payload = {type, static_cast<std::uint8_t>(index)};
  return p;
}

struct Outcome {
  std::vector<std::uint32_t> frames;  // timestamps / 3000 in delivery order
  std::vector<bool> continuous;
  std::vector<std::uint16_t> nacked;
  bool lost = false;
};

Outcome run(const std::vector<int>& order, Duration wait = 0ms) {
  ReceiveBuffer buffer;
  Outcome out;
  Instant now = Instant{} + 10s;
  for (int i : order) {
    EXPECT_TRUE(buffer.insert(packet(i), now));
    for (auto s : buffer.take_nacks(now)) {
      out.nacked.push_back(static_cast<std::uint16_t>(s - 65530));
    }
    now += 1ms;
  }
  now += wait;
  out.lost = buffer.expire(now);
  while (auto f = buffer.pop_frame()) {
    out.frames.push_back(f->timestamp / 3000);
    out.continuous.push_back(f->continuous);
    EXPECT_EQ(f->keyframe, (f->timestamp / 3000) % 4 == 0);
  }
  return out;
}

TEST(ReceiveBuffer, LossAndReorderTable) {
  struct Case {
    const char* name;
    std::vector<int> order;
    Duration wait;
    std::vector<std::uint32_t> frames;
    std::vector<bool> continuous;
    std::vector<std::uint16_t> nacked;
    bool lost;
  } cases[] = {
      {"in order across the wrap",
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       0ms,
       {0, 1, 2},
       {1, 1, 1},
       {},
       false},
      {"reordered within and across frames",
       {1, 0, 2, 5, 3, 4, 8, 6, 7},
       0ms,
       {0, 1, 2},
       {1, 1, 1},
       {3, 4, 6, 7},
       false},
      {"hole waits, late packet fills it",
       {0, 1, 2, 3, 5, 6, 7, 8, 4},
       0ms,
       {0, 1, 2},
       {1, 1, 1},
       {4},
       false},
      {"hole still open: later frames held", {0, 1, 2, 3, 5, 6, 7, 8}, 0ms, {0}, {1}, {4}, false},
      {"hole given up: next frame marked", {0, 1, 2, 3, 5, 6, 7, 8}, 2s, {0, 2}, {1, 0}, {4}, true},
      // Without the packet before it, nothing shows where frame 2 starts: resume at frame 3.
      {"lost marker packet", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}, 2s, {0, 3}, {1, 0}, {5}, true},
      {"a whole frame lost", {0, 1, 2, 6, 7, 8, 9, 10, 11}, 2s, {0, 3}, {1, 0}, {3, 4, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.order, c.wait);
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_EQ(got.continuous, c.continuous);
    EXPECT_EQ(got.nacked, c.nacked);
    EXPECT_EQ(got.lost, c.lost);
  }
}

TEST(ReceiveBuffer, NacksRepeatOnScheduleThenGiveUp) {
  ReceiveBufferConfig config;
  config.max_nacks = 3;
  ReceiveBuffer buffer(config);
  Instant now = Instant{} + 10s;
  ASSERT_TRUE(buffer.insert(packet(0), now));
  ASSERT_TRUE(buffer.insert(packet(2), now));
  EXPECT_EQ(buffer.take_nacks(now).size(), 1U);
  EXPECT_TRUE(buffer.take_nacks(now + 50ms).empty());
  EXPECT_EQ(buffer.next_deadline(), now + 100ms);
  EXPECT_EQ(buffer.take_nacks(now + 100ms).size(), 1U);
  EXPECT_EQ(buffer.take_nacks(now + 200ms).size(), 1U);
  EXPECT_TRUE(buffer.take_nacks(now + 300ms).empty());
  EXPECT_FALSE(buffer.expire(now + 250ms));
  EXPECT_TRUE(buffer.expire(now + 300ms));  // out of NACKs
  EXPECT_FALSE(buffer.insert(packet(1), now + 400ms)) << "too late once given up";
  EXPECT_FALSE(buffer.insert(packet(2), now + 400ms)) << "already discarded";
}

TEST(ReceiveBuffer, WithoutNacksAHoleOnlyWaitsItsDeadline) {
  ReceiveBufferConfig config;
  config.max_nacks = 0;
  ReceiveBuffer buffer(config);
  const Instant now = Instant{} + 10s;
  ASSERT_TRUE(buffer.insert(packet(0), now));
  ASSERT_TRUE(buffer.insert(packet(2), now));
  EXPECT_TRUE(buffer.take_nacks(now).empty());
  EXPECT_EQ(buffer.next_deadline(), now + config.give_up_after);  // no busy wake-ups
  EXPECT_FALSE(buffer.expire(now + 999ms));
  EXPECT_TRUE(buffer.expire(now + 1s));
}

TEST(ReceiveBuffer, DuplicatesAndUndecodableFrames) {
  ReceiveBuffer buffer;
  const Instant now = Instant{} + 10s;
  ASSERT_TRUE(buffer.insert(packet(0), now));
  EXPECT_FALSE(buffer.insert(packet(0), now));
  RtpPacket broken = packet(1);
  broken.payload = {0x7c, 0x05, 0x00};  // FU-A without its start
  ASSERT_TRUE(buffer.insert(broken, now));
  ASSERT_TRUE(buffer.insert(packet(2), now));
  for (int i = 3; i < 6; ++i) {
    ASSERT_TRUE(buffer.insert(packet(i), now));
  }
  auto f = buffer.pop_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 3000U);
  EXPECT_FALSE(f->continuous);
  EXPECT_TRUE(buffer.take_loss());
  EXPECT_FALSE(buffer.take_loss());
}

}  // namespace
}  // namespace webrtc::rtp
