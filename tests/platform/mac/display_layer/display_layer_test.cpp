#include <gtest/gtest.h>

#include "platform/mac/display_layer/sample_buffer_display_layer.hpp"
#include "src/remote_desktop/viewer/h264.hpp"
#include "tests/src/remote_desktop/host/encoded_stream.hpp"

namespace mac::display_layer {
namespace {

namespace rd = quillmere::remote_desktop;

// The stream's frames as the layer takes them: one shared format, length-prefixed slices.
struct Samples {
  vt::FormatDescriptionRef format;
  std::vector<vt::SampleBuffer> samples;
};

Samples samples_of(const std::vector<rd::EncodedFrame>& frames) {
  Samples out;
  for (const auto& f : frames) {
    auto unit = rd::viewer::h264::parse(f.data);
    EXPECT_TRUE(unit);
    if (unit->sps && unit->pps && !out.format) {
      const std::vector<std::span<const std::uint8_t>> sets = {*unit->sps, *unit->pps};
      EXPECT_EQ(vt::create_h264_format_description(sets, 4, &out.format), vt::kNoErr);
    }
    vt::SampleBuffer s;
    s.format = out.format;
    s.data = unit->data;
    s.presentation_time = {static_cast<std::int64_t>(f.timestamp_us), 1'000'000};
    s.attachments_array(true)->front()[vt::kSampleAttachmentKeyDisplayImmediately] = true;
    out.samples.push_back(std::move(s));
  }
  return out;
}

TEST(SampleBufferDisplayLayer, PresentsOnlyImmediateSamplesAndKeepsTheLatest) {
  auto s = samples_of(rd::host::testing::encoded_stream(96, 64, 3));
  ASSERT_EQ(s.samples.size(), 3U);
  SampleBufferDisplayLayer layer;
  EXPECT_EQ(layer.status(), LayerStatus::kUnknown);
  layer.enqueue(s.samples[0]);
  s.samples[1].attachments.reset();  // decoded as a reference, never shown
  layer.enqueue(s.samples[1]);
  EXPECT_EQ(layer.presented_count(), 1U);
  layer.enqueue(s.samples[2]);
  EXPECT_EQ(layer.status(), LayerStatus::kRendering);
  EXPECT_EQ(layer.presented_count(), 2U);
  auto picture = layer.latest_picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->presentation_time.value, s.samples[2].presentation_time.value);
  EXPECT_EQ(picture->image->width, 96U);
}

TEST(SampleBufferDisplayLayer, FailsOnBadSamplesIgnoresMoreAndRecoversOnFlush) {
  auto s = samples_of(rd::host::testing::encoded_stream(96, 64, 2));
  ASSERT_EQ(s.samples.size(), 2U);
  SampleBufferDisplayLayer layer;
  vt::SampleBuffer no_format = s.samples[0];
  no_format.format.reset();
  layer.enqueue(no_format);
  EXPECT_EQ(layer.status(), LayerStatus::kFailed);
  EXPECT_EQ(layer.error(), vt::kParameterErr);
  layer.enqueue(s.samples[0]);
  EXPECT_EQ(layer.presented_count(), 0U);

  layer.flush();
  EXPECT_EQ(layer.status(), LayerStatus::kUnknown);
  EXPECT_FALSE(layer.error());
  layer.enqueue(s.samples[0]);
  layer.enqueue(s.samples[1]);
  EXPECT_EQ(layer.presented_count(), 2U);
}

}  // namespace
}  // namespace mac::display_layer
