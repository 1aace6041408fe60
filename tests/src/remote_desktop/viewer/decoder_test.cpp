#include <gtest/gtest.h>

#include "platform/mac/video_toolbox/decompression_session.hpp"
#include "src/remote_desktop/viewer/decoder_macos.hpp"
#include "src/remote_desktop/viewer/h264.hpp"
#include "tests/src/remote_desktop/host/encoded_stream.hpp"
#include "tests/src/remote_desktop/host/synthetic_picture.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

namespace dl = mac::display_layer;
using host::testing::encoded_stream;

// The unit without its parameter sets: the slices alone.
EncodedFrame slices_only(EncodedFrame frame) {
  auto unit = h264::parse(frame.data);
  EXPECT_TRUE(unit);
  base::Bytes out;
  std::size_t at = 0;
  while (at + 4 <= unit->data.size()) {
    const std::size_t n = (std::size_t{unit->data[at]} << 24) | (unit->data[at + 1] << 16) |
                          (unit->data[at + 2] << 8) | unit->data[at + 3];
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit->data.begin() + at + 4, unit->data.begin() + at + 4 + n);
    at += 4 + n;
  }
  frame.data = out;
  return frame;
}

// The parameter sets of a keyframe alone.
EncodedFrame sets_only(const EncodedFrame& frame) {
  auto unit = h264::parse(frame.data);
  EXPECT_TRUE(unit && unit->sps && unit->pps);
  EncodedFrame out = frame;
  out.data = {0, 0, 0, 1};
  out.data.insert(out.data.end(), unit->sps->begin(), unit->sps->end());
  out.data.insert(out.data.end(), {0, 0, 0, 1});
  out.data.insert(out.data.end(), unit->pps->begin(), unit->pps->end());
  return out;
}

class ViewerDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = encoded_stream(160, 96, 6, {3});
    ASSERT_EQ(stream_.size(), 6U);
  }
  std::vector<EncodedFrame> stream_;  // keyframes at 0 and 3
  Decoder decoder_;
};

TEST_F(ViewerDecoder, ShowsNothingBeforeTheFirstIdrThenEveryPicture) {
  EXPECT_EQ(decoder_.layer()->video_gravity(), dl::VideoGravity::kResizeAspect);
  EXPECT_EQ(decoder_.layer()->autoresizing_mask(), 18U);

  // Parameter sets alone are no picture; a P frame after them still waits for the IDR.
  EXPECT_EQ(decoder_.push(sets_only(stream_[0])), PushOutcome::kNoPicture);
  EXPECT_EQ(decoder_.push(stream_[1]), PushOutcome::kKeyframeNeeded);
  EXPECT_EQ(decoder_.layer()->presented_count(), 0U);

  for (std::size_t i = 0; i < stream_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoder_.push(stream_[i]), PushOutcome::kShown);
    decoder_.layer()->wait_until_idle();
    auto picture = decoder_.layer()->latest_picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->image->width, 160U);
    EXPECT_EQ(picture->image->height, 96U);
    EXPECT_EQ(picture->presentation_time.value, static_cast<std::int64_t>(stream_[i].timestamp_us));
    EXPECT_EQ(picture->presentation_time.timescale, 1'000'000);
    // The picture is the one that was encoded, give or take the coding loss.
    auto source = host::testing::synthetic_picture(160, 96, static_cast<std::uint32_t>(i));
    double difference = 0;
    for (std::size_t p = 0; p < source->luma.size(); ++p) {
      difference += std::abs(int{source->luma[p]} - int{picture->image->luma[p]});
    }
    EXPECT_LT(difference / static_cast<double>(source->luma.size()), 12.0);
  }
  EXPECT_EQ(decoder_.layer()->presented_count(), stream_.size());
  EXPECT_FALSE(decoder_.hardware());
}

TEST_F(ViewerDecoder, SameParameterSetsKeepTheLayerANewSizeFlushesIt) {
  ASSERT_EQ(decoder_.push(stream_[0]), PushOutcome::kShown);
  const auto flushes = decoder_.layer()->flush_count();
  ASSERT_EQ(decoder_.push(stream_[3]), PushOutcome::kShown);  // the same sets again
  EXPECT_EQ(decoder_.layer()->flush_count(), flushes);

  auto bigger = encoded_stream(320, 192, 3);
  ASSERT_EQ(bigger.size(), 3U);
  EXPECT_EQ(decoder_.push(sets_only(bigger[0])), PushOutcome::kNoPicture);
  EXPECT_EQ(decoder_.layer()->flush_count(), flushes + 1);
  EXPECT_EQ(decoder_.push(bigger[1]), PushOutcome::kKeyframeNeeded);
  EXPECT_EQ(decoder_.push(bigger[0]), PushOutcome::kShown);
  EXPECT_EQ(decoder_.push(bigger[1]), PushOutcome::kShown);
  decoder_.layer()->wait_until_idle();
  EXPECT_EQ(decoder_.layer()->latest_picture()->image->width, 320U);
}

TEST_F(ViewerDecoder, UnusableUnitsAskForAKeyframe) {
  // An IDR before any parameter sets.
  EXPECT_EQ(decoder_.push(slices_only(stream_[0])), PushOutcome::kKeyframeNeeded);
  // Length-prefixed instead of Annex B.
  auto unit = h264::parse(stream_[0].data);
  ASSERT_TRUE(unit);
  EncodedFrame prefixed = stream_[0];
  prefixed.data = unit->data;
  EXPECT_EQ(decoder_.push(prefixed), PushOutcome::kKeyframeNeeded);
  EXPECT_EQ(decoder_.push(EncodedFrame{}), PushOutcome::kKeyframeNeeded);
  EXPECT_EQ(decoder_.layer()->presented_count(), 0U);
  EXPECT_EQ(decoder_.push(stream_[0]), PushOutcome::kShown);
}

TEST_F(ViewerDecoder, ADamagedPictureFailsTheLayerUntilFlushAndTheNextIdr) {
  ASSERT_EQ(decoder_.push(stream_[0]), PushOutcome::kShown);
  // The IDR cut short in its slice data.
  EncodedFrame damaged = stream_[3];
  damaged.data.resize(damaged.data.size() * 2 / 5);
  // Decoding runs on the layer's own thread: the damage shows as a failed layer afterwards.
  decoder_.push(damaged);
  decoder_.layer()->wait_until_idle();
  EXPECT_EQ(decoder_.layer()->status(), dl::LayerStatus::kFailed);
  EXPECT_TRUE(decoder_.layer()->error());
  EXPECT_EQ(decoder_.push(stream_[2]), PushOutcome::kKeyframeNeeded);  // still failed

  decoder_.flush();
  EXPECT_NE(decoder_.layer()->status(), dl::LayerStatus::kFailed);
  EXPECT_EQ(decoder_.push(stream_[4]), PushOutcome::kKeyframeNeeded);  // not an IDR
  EXPECT_EQ(decoder_.push(stream_[3]), PushOutcome::kShown);
  EXPECT_EQ(decoder_.push(stream_[4]), PushOutcome::kShown);
}

TEST_F(ViewerDecoder, ABusyLayerTakesFramesOnlyWithAHardwareDecoder) {
  decoder_.layer()->set_ready_for_more_media_data_for_testing(false);
  EXPECT_EQ(decoder_.push(stream_[0]), PushOutcome::kKeyframeNeeded);

  mac::vt::testing::set_hardware_decoder_available(true);
  Decoder with_hardware;
  with_hardware.layer()->set_ready_for_more_media_data_for_testing(false);
  EXPECT_EQ(with_hardware.push(stream_[0]), PushOutcome::kShown);
  EXPECT_TRUE(with_hardware.hardware());
  mac::vt::testing::set_hardware_decoder_available(false);
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer
