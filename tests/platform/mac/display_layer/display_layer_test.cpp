#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/mac/display_layer/sample_buffer_display_layer.hpp"
#include "src/remote_desktop/viewer/h264.hpp"
#include "tests/src/remote_desktop/host/encoded_stream.hpp"

namespace mac::display_layer {
namespace {

namespace rd = quillmere::remote_desktop;

// The stream's frames as the layer takes them: one shared format, length-prefixed slices.
struct Samples {
  vt::FormatDescriptionRef format;
  std::vector<vt::SampleBufferRef> samples;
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
    auto s = std::make_shared<vt::SampleBuffer>();
    s->format = out.format;
    s->data = unit->data;
    s->presentation_time = {static_cast<std::int64_t>(f.timestamp_us), 1'000'000};
    s->attachments_array(true)->front()[vt::kSampleAttachmentKeyDisplayImmediately] = true;
    out.samples.push_back(std::move(s));
  }
  return out;
}

TEST(SampleBufferDisplayLayer, PresentsOnlyImmediateSamplesAndKeepsTheLatest) {
  auto s = samples_of(rd::host::testing::encoded_stream(96, 64, 3));
  ASSERT_EQ(s.samples.size(), 3U);
  SampleBufferDisplayLayer layer;
  std::vector<std::int64_t> rendered;  // on the decoding thread, read after wait_until_idle
  layer.set_renderer(
      [&rendered](const Picture& p) { rendered.push_back(p.presentation_time.value); });
  EXPECT_EQ(layer.status(), LayerStatus::kUnknown);
  layer.enqueue(s.samples[0]);
  s.samples[1]->attachments.reset();  // decoded as a reference, never shown
  layer.enqueue(s.samples[1]);
  layer.wait_until_idle();
  EXPECT_EQ(layer.presented_count(), 1U);
  layer.enqueue(s.samples[2]);
  layer.wait_until_idle();
  EXPECT_EQ(layer.status(), LayerStatus::kRendering);
  EXPECT_EQ(layer.presented_count(), 2U);
  auto picture = layer.latest_picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->presentation_time.value, s.samples[2]->presentation_time.value);
  EXPECT_EQ(picture->image->width, 96U);
  EXPECT_EQ(rendered, (std::vector<std::int64_t>{s.samples[0]->presentation_time.value,
                                                 s.samples[2]->presentation_time.value}));
}

TEST(SampleBufferDisplayLayer, DamageFoundOnTheDecodingThreadFailsTheLayerAndIsReported) {
  auto s = samples_of(rd::host::testing::encoded_stream(96, 64, 2));
  ASSERT_EQ(s.samples.size(), 2U);
  SampleBufferDisplayLayer layer;
  std::atomic<int> failures{0};
  layer.set_failure_callback([&failures](vt::OSStatus status) {
    EXPECT_EQ(status, vt::kVideoDecoderBadDataErr);
    ++failures;
  });
  auto damaged = std::make_shared<vt::SampleBuffer>(*s.samples[0]);
  damaged->data->resize(damaged->data->size() * 2 / 5);
  layer.enqueue(damaged);  // accepted: the decoder finds the damage later
  layer.wait_until_idle();
  EXPECT_EQ(layer.status(), LayerStatus::kFailed);
  EXPECT_EQ(failures.load(), 1);
  layer.enqueue(s.samples[1]);  // ignored while failed
  EXPECT_EQ(layer.presented_count(), 0U);
  layer.flush();
  layer.enqueue(s.samples[0]);
  layer.wait_until_idle();
  EXPECT_EQ(layer.presented_count(), 1U);
  EXPECT_EQ(failures.load(), 1);
}

TEST(SampleBufferDisplayLayer, PicturesComeFromAPoolNotFreshMemory) {
  auto s = samples_of(rd::host::testing::encoded_stream(96, 64, 8));
  ASSERT_EQ(s.samples.size(), 8U);
  SampleBufferDisplayLayer layer;
  std::set<const std::uint8_t*> planes;
  layer.set_renderer([&planes](const Picture& p) { planes.insert(p.image->luma.data()); });
  for (const auto& sample : s.samples) {
    layer.enqueue(sample);
    layer.wait_until_idle();
  }
  EXPECT_EQ(layer.presented_count(), 8U);
  // The latest picture holds one buffer, the next decode takes another: two suffice.
  EXPECT_LE(planes.size(), 2U);
}

TEST(SampleBufferDisplayLayer, FailsOnBadSamplesIgnoresMoreAndRecoversOnFlush) {
  auto s = samples_of(rd::host::testing::encoded_stream(96, 64, 2));
  ASSERT_EQ(s.samples.size(), 2U);
  SampleBufferDisplayLayer layer;
  auto no_format = std::make_shared<vt::SampleBuffer>(*s.samples[0]);
  no_format->format.reset();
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
  layer.wait_until_idle();
  EXPECT_EQ(layer.presented_count(), 2U);
}

}  // namespace
}  // namespace mac::display_layer
