#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/mac/video_toolbox/compression_session.hpp"
#include "platform/mac/video_toolbox/decompression_session.hpp"

namespace mac::vt {
namespace {

void ignore_output(void*, OSStatus, std::uint32_t, const SampleBuffer*) {}

TEST(CompressionSession, RefusesBadSizesCodecsAndValues) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::uint32_t codec;
  };
  const Case cases[] = {{"odd width", 63, 48, kCodecTypeH264},
                        {"zero height", 64, 0, kCodecTypeH264},
                        {"negative", -64, 48, kCodecTypeH264},
                        {"other codec", 64, 48, 0x68766331}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CompressionSession> s;
    EXPECT_EQ(
        CompressionSession::create(c.width, c.height, c.codec, nullptr, ignore_output, nullptr, &s),
        kParameterErr);
    EXPECT_FALSE(s);
  }

  std::shared_ptr<CompressionSession> s;
  ASSERT_EQ(CompressionSession::create(64, 48, kCodecTypeH264, nullptr, ignore_output, nullptr, &s),
            kNoErr);
  EXPECT_EQ(s->set_property(Property::kAverageBitRate, true), kParameterErr);
  EXPECT_EQ(s->set_property(Property::kAverageBitRate, std::uint32_t{0}), kParameterErr);
  EXPECT_EQ(s->set_property(Property::kRealTime, std::uint32_t{1}), kParameterErr);
  EXPECT_EQ(s->encode_frame(PixelBuffer::create(32, 48), {0, 1000}, {1, 30}, nullptr),
            kParameterErr);
  EXPECT_EQ(s->encode_frame(PixelBuffer::create(64, 48), kInvalidTime, {1, 30}, nullptr),
            kParameterErr);

  // Fixed once frames flow; the bit rate may still change.
  ASSERT_EQ(s->encode_frame(PixelBuffer::create(64, 48), {0, 1000}, {1, 30}, nullptr), kNoErr);
  EXPECT_EQ(s->set_property(Property::kRealTime, true), kPropertyReadOnlyErr);
  EXPECT_EQ(s->set_property(Property::kAverageBitRate, std::uint32_t{500'000}), kNoErr);

  s->invalidate();
  EXPECT_EQ(s->set_property(Property::kAverageBitRate, std::uint32_t{600'000}), kInvalidSessionErr);
  EXPECT_EQ(s->encode_frame(PixelBuffer::create(64, 48), {1, 1000}, {1, 30}, nullptr),
            kInvalidSessionErr);
}

std::atomic<int> g_outputs{0};
void count_output(void*, OSStatus, std::uint32_t, const SampleBuffer*) {
  ++g_outputs;
}

TEST(CompressionSession, NoCallbackRunsAfterInvalidate) {
  std::shared_ptr<CompressionSession> s;
  ASSERT_EQ(
      CompressionSession::create(320, 240, kCodecTypeH264, nullptr, count_output, nullptr, &s),
      kNoErr);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(s->encode_frame(PixelBuffer::create(320, 240), {i, 30}, {1, 30}, nullptr), kNoErr);
  }
  s->invalidate();
  const int seen = g_outputs.load();
  s.reset();
  EXPECT_LE(seen, 20);
  EXPECT_EQ(g_outputs.load(), seen);
}

struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> encoded;  // presentation times, in delivery order
  std::vector<bool> idr;
  int dropped = 0;
  int failed = 0;

  static void on_output(void* refcon, OSStatus status, std::uint32_t flags,
                        const SampleBuffer* sample) {
    auto& d = *static_cast<Deliveries*>(refcon);
    std::lock_guard lock(d.mutex);
    if (status != kNoErr) {
      ++d.failed;
    } else if ((flags & kEncodeInfoFrameDropped) != 0) {
      ++d.dropped;
    } else {
      d.encoded.push_back(sample->presentation_time.value);
      d.idr.push_back(sample->data && sample->data->size() > 4 && ((*sample->data)[4] & 0x1F) == 5);
    }
    d.changed.notify_all();
  }
};

TEST(CompressionSession, ARealTimeSessionAnswersEveryFrameAndNeverDropsAForcedOne) {
  Deliveries d;
  std::shared_ptr<CompressionSession> s;
  ASSERT_EQ(
      CompressionSession::create(640, 480, kCodecTypeH264, nullptr, Deliveries::on_output, &d, &s),
      kNoErr);
  ASSERT_EQ(s->set_property(Property::kRealTime, true), kNoErr);
  const FrameProperties key{.force_key_frame = true};
  constexpr int kFrames = 12;
  auto picture = PixelBuffer::create(640, 480);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(s->encode_frame(picture, {i, 30}, {1, 30}, i % 6 == 0 ? &key : nullptr), kNoErr);
  }
  std::unique_lock lock(d.mutex);
  ASSERT_TRUE(d.changed.wait_for(lock, std::chrono::seconds(20), [&] {
    return static_cast<int>(d.encoded.size()) + d.dropped + d.failed == kFrames;
  }));
  EXPECT_EQ(d.failed, 0);
  EXPECT_TRUE(std::is_sorted(d.encoded.begin(), d.encoded.end()));
  for (std::int64_t forced : {0, 6}) {
    auto it = std::find(d.encoded.begin(), d.encoded.end(), forced);
    ASSERT_NE(it, d.encoded.end()) << forced;
    EXPECT_TRUE(d.idr[static_cast<std::size_t>(it - d.encoded.begin())]) << forced;
  }
}

TEST(DecompressionSession, RefusesBrokenSamplesAndMissingHardware) {
  const std::vector<std::uint8_t> sps = {0x67, 0x42, 0xC0, 0x0A, 0xDA, 0x0F, 0x88, 0x8C};
  const std::vector<std::uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
  FormatDescriptionRef format;
  ASSERT_EQ(create_h264_format_description({sps, pps}, 4, &format), kNoErr);
  EXPECT_EQ(create_h264_format_description({pps, sps}, 4, &format),
            kFormatDescriptionInvalidParameterErr);
  EXPECT_EQ(create_h264_format_description({sps, pps}, 3, &format),
            kFormatDescriptionInvalidParameterErr);

  const DecoderSpecification hardware{.require_hardware_accelerated_decoder = true};
  std::unique_ptr<DecompressionSession> session;
  EXPECT_EQ(DecompressionSession::create(format, &hardware, nullptr, &session),
            kCouldNotFindVideoDecoderErr);
  ASSERT_EQ(DecompressionSession::create(format, nullptr, nullptr, &session), kNoErr);

  SampleBuffer past_end;
  past_end.format = format;
  past_end.data = std::vector<std::uint8_t>{0, 0, 0, 9, 0x65, 0x88};
  EXPECT_EQ(session->decode_frame(past_end), kVideoDecoderBadDataErr);
  SampleBuffer empty;
  EXPECT_EQ(session->decode_frame(empty), kParameterErr);
  session->invalidate();
  EXPECT_EQ(session->decode_frame(past_end), kInvalidSessionErr);
}

}  // namespace
}  // namespace mac::vt
