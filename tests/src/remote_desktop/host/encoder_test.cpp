#include "src/remote_desktop/host/encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/remote_desktop/h264_sps.hpp"
#include "tests/src/remote_desktop/host/encoded_stream.hpp"
#include "tests/src/remote_desktop/host/frame_collector.hpp"
#include "tests/src/remote_desktop/host/reference_decoder.hpp"
#include "tests/src/remote_desktop/host/synthetic_picture.hpp"
#include "tests/support/run_command.hpp"

namespace quillmere::remote_desktop::host {
namespace {

namespace vt = mac::vt;
using testing::FrameCollector;
using testing::synthetic_picture;

const base::Bytes kStart = {0, 0, 0, 1};

bool starts_with(const base::Bytes& data, const base::Bytes& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::vector<EncodedFrame> encode_pictures(std::uint32_t w, std::uint32_t h, std::uint32_t count,
                                          std::vector<std::uint32_t> keyframes_at = {},
                                          std::uint32_t bit_rate = kStartBitRate) {
  auto frames = testing::encoded_stream(w, h, count, keyframes_at, bit_rate);
  EXPECT_EQ(frames.size(), count);
  return frames;
}

TEST(HostEncoder, KeyframesCarryParameterSetsAndEveryUnitDecodes) {
  auto frames = encode_pictures(320, 240, 6, {4});
  ASSERT_EQ(frames.size(), 6U);
  testing::ReferenceDecoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = frames[i];
    EXPECT_EQ(f.timestamp_us, 1'000 + i * 33'333);
    EXPECT_EQ(f.width, 320U);
    EXPECT_EQ(f.height, 240U);
    const bool key = i == 0 || i == 4;
    EXPECT_EQ(f.keyframe, key);
    EXPECT_EQ(wire::has_h264_idr_nalu(f.data), key);
    ASSERT_TRUE(starts_with(f.data, kStart));
    if (key) {
      // SPS then PPS, each behind a 4-byte start code, before the slice.
      EXPECT_EQ(f.data[4] & 0x1F, 7);
      EXPECT_EQ(wire::parse_h264_sps_profile_idc(f.data), 77);  // Main
      EXPECT_EQ(wire::parse_h264_sps_dimensions(f.data), (wire::PictureSize{320, 240}));
    } else {
      EXPECT_FALSE(wire::parse_h264_sps_profile_idc(f.data));
    }
    std::vector<testing::DecodedPicture> pictures;
    ASSERT_TRUE(decoder.decode(f.data, pictures));
    ASSERT_EQ(pictures.size(), 1U);
    EXPECT_EQ(pictures[0].width, 320);
    EXPECT_EQ(pictures[0].height, 240);
  }
}

TEST(HostEncoder, AnIndependentProbeReadsTheWrittenStream) {
  auto frames = encode_pictures(176, 144, 10, {5});
  ASSERT_EQ(frames.size(), 10U);
  const auto path = std::filesystem::temp_directory_path() /
                    ("qm_encoder_" + std::to_string(::getpid()) + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) {
      out.write(reinterpret_cast<const char*>(f.data.data()),
                static_cast<std::streamsize>(f.data.size()));
    }
  }
  auto probe = testing_support::run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,profile,width,height,nb_read_frames -of csv=p=0 '" +
      path.string() + "'");
  std::filesystem::remove(path);
  ASSERT_TRUE(probe.succeeded()) << probe.output;
  EXPECT_EQ(probe.output, "h264,Main,176,144,10\n");
}

TEST(HostEncoder, HigherBitRateSpendsMoreBytes) {
  auto total = [](const std::vector<EncodedFrame>& frames) {
    std::size_t n = 0;
    for (const auto& f : frames) {
      n += f.data.size();
    }
    return n;
  };
  const auto low = total(encode_pictures(320, 240, 15, {}, 100'000));
  const auto high = total(encode_pictures(320, 240, 15, {}, 8'000'000));
  EXPECT_GT(high, low * 2) << low << " vs " << high;
}

TEST(HostEncoder, RateChangesOnlyWhenTheValueDoesAndRetriesAfterAFailure) {
  FrameCollector collector;
  auto encoder = Encoder::create(64, 48, collector.sink());
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->bit_rate(), kStartBitRate);
  const auto before = vt::testing::property_calls();
  EXPECT_TRUE(encoder->set_rate(kStartBitRate));
  EXPECT_EQ(vt::testing::property_calls(), before);
  EXPECT_TRUE(encoder->set_rate(2'000'000));
  EXPECT_TRUE(encoder->set_rate(2'000'000));
  EXPECT_EQ(vt::testing::property_calls(), before + 1);

  vt::testing::fail_next_property(vt::Property::kAverageBitRate, vt::kPropertyNotSupportedErr);
  auto failed = encoder->set_rate(1'000'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "vt_error_-12900");
  EXPECT_EQ(encoder->bit_rate(), 2'000'000U);
  EXPECT_TRUE(encoder->set_rate(1'000'000));
  EXPECT_EQ(encoder->bit_rate(), 1'000'000U);
}

TEST(HostEncoder, CreationAndSubmissionErrorsCarryTheSystemStatus) {
  vt::testing::set_encoder_available(false);
  auto missing = Encoder::create(64, 48, [](FrameOrError) {});
  vt::testing::set_encoder_available(true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "vt_error_-12908");

  vt::testing::fail_next_property(vt::Property::kRealTime, vt::kPropertyNotSupportedErr);
  auto no_real_time = Encoder::create(64, 48, [](FrameOrError) {});
  ASSERT_FALSE(no_real_time);
  EXPECT_EQ(no_real_time.error().code, "vt_error_-12900");

  // A failed submission keeps the keyframe request for the next picture.
  FrameCollector collector;
  auto encoder = Encoder::create(64, 48, collector.sink());
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->encode(synthetic_picture(64, 48, 0), 1));
  ASSERT_TRUE(collector.wait_for(1));
  encoder->request_keyframe();
  vt::testing::fail_next_encode(vt::kVideoEncoderMalfunctionErr);
  auto failed = encoder->encode(synthetic_picture(64, 48, 1), 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "vt_error_-12911");
  ASSERT_TRUE(encoder->encode(synthetic_picture(64, 48, 2), 3));
  ASSERT_TRUE(collector.wait_for(2));
  auto frames = collector.frames();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_TRUE(frames[1].keyframe);
  EXPECT_EQ(frames[1].timestamp_us, 3U);
}

// Samples as the session's output callback might deliver them.
struct OutputCase {
  std::string name;
  vt::OSStatus status = vt::kNoErr;
  std::uint32_t flags = 0;
  int length_size = 4;
  std::vector<std::vector<std::uint8_t>> sets = {{0x67, 0x4D, 0x00, 0x1E}, {0x68, 0xEE}};
  std::vector<std::uint8_t> data;
  vt::Time pts{90, 1'000'000};
  // Expected: nothing (dropped), an error, or exactly these bytes.
  bool delivered = true;
  std::optional<base::Bytes> annex_b;
  bool keyframe = false;
};

TEST(HostEncoder, OutputCallbackConvertsOrRejectsWholeFrames) {
  const std::vector<OutputCase> cases = {
      {.name = "two-byte length field",
       .length_size = 2,
       .data = {0x00, 0x05, 0x41, 1, 2, 3, 4},
       .annex_b = base::Bytes{0, 0, 0, 1, 0x41, 1, 2, 3, 4}},
      {.name = "idr gets the parameter sets in front",
       .length_size = 1,
       .data = {2, 0x65, 9},
       .annex_b = base::Bytes{0, 0, 0,    1,    0x67, 0x4D, 0x00, 0x1E, 0,    0,
                              0, 1, 0x68, 0xEE, 0,    0,    0,    1,    0x65, 9},
       .keyframe = true},
      {.name = "timestamp in another timescale",
       .data = {0, 0, 0, 1, 0x41},
       .pts = {3, 90'000},
       .annex_b = base::Bytes{0, 0, 0, 1, 0x41}},
      {.name = "length past the end", .data = {0, 0, 0, 9, 0x41, 1}},
      {.name = "zero length", .data = {0, 0, 0, 0, 0, 0, 0, 1, 0x41}},
      {.name = "truncated length field", .data = {0, 0, 0, 1, 0x41, 0, 0}},
      {.name = "length field of three bytes", .length_size = 3, .data = {0, 0, 1, 0x41}},
      {.name = "empty data", .data = {}},
      {.name = "idr without a pps",
       .sets = {{0x67, 0x4D}, {0x67, 0x4D}},
       .data = {0, 0, 0, 1, 0x65}},
      {.name = "no parameter sets", .sets = {}, .data = {0, 0, 0, 1, 0x41}},
      {.name = "zero timescale", .data = {0, 0, 0, 1, 0x41}, .pts = {5, 0}},
      {.name = "negative time", .data = {0, 0, 0, 1, 0x41}, .pts = {-5, 1'000'000}},
      {.name = "failed frame",
       .status = vt::kVideoEncoderMalfunctionErr,
       .data = {0, 0, 0, 1, 0x41}},
      {.name = "dropped frame", .flags = vt::kEncodeInfoFrameDropped, .delivered = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCollector collector;
    Encoder::Context context{collector.sink(), 640, 360};
    vt::SampleBuffer sample;
    auto format = std::make_shared<vt::FormatDescription>();
    format->parameter_sets = c.sets;
    format->nal_length_size = c.length_size;
    sample.format = format;
    sample.data = c.data;
    sample.presentation_time = c.pts;
    Encoder::complete(&context, c.status, c.flags,
                      c.flags & vt::kEncodeInfoFrameDropped ? nullptr : &sample);
    if (!c.delivered) {
      EXPECT_EQ(collector.size(), 0U);
      continue;
    }
    ASSERT_EQ(collector.size(), 1U);
    if (!c.annex_b) {
      EXPECT_EQ(collector.errors(), std::vector<std::string>{"invalid_encoded_frame"});
      continue;
    }
    auto frames = collector.frames();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].data, *c.annex_b);
    EXPECT_EQ(frames[0].keyframe, c.keyframe);
    EXPECT_EQ(frames[0].timestamp_us,
              static_cast<std::uint64_t>(c.pts.value) * 1'000'000 / c.pts.timescale);
    EXPECT_EQ(frames[0].width, 640U);
    EXPECT_EQ(frames[0].height, 360U);
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::host
