#include "src/remote_desktop/h264_sps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillmere::remote_desktop::wire {
namespace {

base::Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/remote_desktop/h264/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

class BitWriter {
 public:
  void bit(bool b) {
    if (count_ % 8 == 0) {
      bytes_.push_back(0);
    }
    if (b) {
      bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    }
    ++count_;
  }
  void bits(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) {
      bit((v >> i) & 1);
    }
  }
  void ue(std::uint64_t v) {
    const std::uint64_t code = v + 1;
    int n = 0;
    while ((code >> (n + 1)) != 0) {
      ++n;
    }
    bits(n, 0);
    bits(n + 1, code);
  }
  void se(std::int64_t v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // rbsp_trailing_bits: a stop bit, then zeros to the byte boundary.
  base::Bytes finish() {
    bit(true);
    return bytes_;
  }

 private:
  base::Bytes bytes_;
  std::size_t count_ = 0;

 public:
  std::size_t count() const { return count_; }
};

// ITU-T H.264 7.4.1: 0x03 goes in before any 00..03 that follows two zero bytes.
// `where`, if given, receives for each RBSP byte its index in the unit after the header byte.
base::Bytes annex_b_sps(const base::Bytes& rbsp, std::vector<std::size_t>* where = nullptr) {
  base::Bytes out = {0, 0, 0, 1, 0x67};
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    if (where != nullptr) {
      where->push_back(out.size() - 5);
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct Sps {
  std::uint8_t profile = 66;
  std::uint32_t sps_id = 0;
  std::uint32_t chroma_format = 1;
  bool separate_planes = false;
  std::vector<int> scaling_lists;    // indices of the lists present; empty: no matrix
  bool long_scaling_deltas = false;  // every entry coded in 63 bits
  std::uint32_t poc_type = 2;
  std::int64_t offset_for_non_ref_pic = -3;
  std::uint32_t poc_cycle = 0;
  std::int64_t offset_for_ref_frame = -1;
  std::uint32_t width_mbs_minus1 = 119;
  std::uint32_t height_units_minus1 = 67;
  bool frame_mbs_only = true;
  std::vector<std::uint32_t> crop;  // left, right, top, bottom; empty: no cropping

  // `last_needed`, if given, receives the index (after the header byte) of the unit's byte that
  // holds the last bit a size reader needs.
  base::Bytes annex_b(std::size_t* last_needed = nullptr) const {
    BitWriter w;
    w.bits(8, profile);
    w.bits(8, 0);   // constraint flags
    w.bits(8, 40);  // level_idc
    w.ue(sps_id);
    if (profile != 66 && profile != 77 && profile != 88) {
      w.ue(chroma_format);
      if (chroma_format == 3) {
        w.bit(separate_planes);
      }
      w.ue(0);
      w.ue(0);
      w.bit(false);
      w.bit(!scaling_lists.empty());
      if (!scaling_lists.empty()) {
        for (int i = 0; i < (chroma_format == 3 ? 12 : 8); ++i) {
          const bool present =
              std::find(scaling_lists.begin(), scaling_lists.end(), i) != scaling_lists.end();
          w.bit(present);
          if (present && long_scaling_deltas) {
            for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
              w.se(-((std::int64_t{1} << 31) - 1));  // scale + 1 mod 256: never reaches 0 here
            }
          } else if (present && i % 2 == 0) {
            for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
              w.se(j == 3 ? 5 : 0);
            }
          } else if (present) {
            w.se(-8);  // next scale 0: the list ends after one delta
          }
        }
      }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(poc_type);
    if (poc_type == 0) {
      w.ue(2);
    } else if (poc_type == 1) {
      w.bit(false);
      w.se(offset_for_non_ref_pic);
      w.se(7);
      w.ue(poc_cycle);
      for (std::uint32_t i = 0; i < poc_cycle; ++i) {
        w.se(offset_for_ref_frame);
      }
    }
    w.ue(1);  // max_num_ref_frames
    w.bit(false);
    w.ue(width_mbs_minus1);
    w.ue(height_units_minus1);
    w.bit(frame_mbs_only);
    if (!frame_mbs_only) {
      w.bit(true);
    }
    w.bit(true);  // direct_8x8_inference_flag
    w.bit(!crop.empty());
    for (auto c : crop) {
      w.ue(c);
    }
    const std::size_t needed_bits = w.count();
    w.bit(false);  // vui_parameters_present_flag
    std::vector<std::size_t> where;
    base::Bytes out = annex_b_sps(w.finish(), &where);
    if (last_needed != nullptr) {
      *last_needed = where.at((needed_bits - 1) / 8);
    }
    return out;
  }
};

TEST(H264Bits, ExpGolombCodes) {
  struct Case {
    std::string bits;  // '0'/'1', padded with ones to whole bytes
    std::optional<std::uint32_t> value;
    std::size_t position_after;
  };
  const std::string ones(32, '1');
  const Case cases[] = {
      {"1", 0, 1},
      {"010", 1, 3},
      {"011", 2, 3},
      {"00100", 3, 5},
      {"0001000", 7, 7},
      {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, 63},
      {std::string(31, '0') + "1" + std::string(31, '0'), 0x7FFFFFFFu, 63},
      {std::string(32, '0') + "1", std::nullopt, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    std::string padded = c.bits + std::string((8 - c.bits.size() % 8) % 8, '1');
    base::Bytes bytes(padded.size() / 8, 0);
    for (std::size_t i = 0; i < padded.size(); ++i) {
      bytes[i / 8] |= padded[i] == '1' ? static_cast<std::uint8_t>(0x80 >> (i % 8)) : 0;
    }
    Bits bits(bytes);
    EXPECT_EQ(bits.ue(), c.value);
    EXPECT_EQ(bits.position(), c.position_after);
  }
  // Running out: in the zeros, or in the suffix; the position is where the bits ended.
  Bits zeros(base::Bytes{0x00});
  EXPECT_EQ(zeros.ue(), std::nullopt);
  EXPECT_EQ(zeros.position(), 8u);
  Bits short_suffix(base::Bytes{0x00, 0x01});  // 15 zeros, a one, no suffix
  EXPECT_EQ(short_suffix.ue(), std::nullopt);
  EXPECT_EQ(short_suffix.position(), 16u);
  Bits empty(base::Bytes{});
  EXPECT_EQ(empty.bit(), std::nullopt);
}

TEST(H264Bits, ScalingListStopsAtListSizeOrZeroScale) {
  BitWriter full;
  for (int j = 0; j < 16; ++j) {
    full.se(j % 2 == 0 ? 3 : -3);
  }
  full.bits(8, 0xA5);
  Bits a(full.finish());
  ASSERT_TRUE(a.skip_scaling_list(16));
  EXPECT_EQ(a.position(), 16u * 5);  // se(3) and se(-3) take five bits each

  BitWriter early;
  early.se(4);
  early.se(-12);  // 8 + 4 - 12 = 0: nothing more is coded
  Bits b(early.finish());
  ASSERT_TRUE(b.skip_scaling_list(64));
  EXPECT_EQ(b.position(), 7u + 9u);

  BitWriter wraps;
  wraps.se(250);  // (8 + 250) mod 256 = 2, not zero: the list goes on
  wraps.se(-2);   // 0: stop
  Bits c(wraps.finish());
  ASSERT_TRUE(c.skip_scaling_list(16));

  Bits d(base::Bytes{0xFF});  // eight deltas of 0, then the bits run out
  EXPECT_FALSE(d.skip_scaling_list(16));
}

TEST(H264Wire, FindsIdrSlices) {
  struct Case {
    base::Bytes data;
    bool idr;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88, 0x84}, true},
      {{0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x06, 0x05}, false},
      {{0x65, 0x88, 0, 1, 0x65}, false},  // no 00 00 01 at all
      {{0x65, 0, 0, 1, 0x41}, false},     // bytes before the first start code do not count
      {{0, 0, 1, 0, 0, 1, 0x25}, true},   // an empty unit, then type 5 (0x25 & 0x1F)
      {{0, 0, 1}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_h264_idr_nalu(c.data), c.idr);
  }
  EXPECT_TRUE(has_h264_idr_nalu(read_fixture("keyframe_64x48.h264")));
  EXPECT_FALSE(has_h264_idr_nalu(read_fixture("sps_high_1280x720.h264")));
}

TEST(H264Wire, ReadsProfileOfTheFirstSps) {
  struct Case {
    base::Bytes data;
    std::optional<std::uint8_t> profile;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}, 0x42},
      {{0, 0, 1, 0x67}, std::nullopt},
      {{0, 0, 1, 0x67, 0, 0, 1, 0x67, 0x4D}, std::nullopt},  // the first SPS decides
      {{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 0x64, 0x00}, 0x64},
      {{0, 0, 1, 0x68, 0xCE}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_h264_sps_profile_idc(c.data), c.profile);
  }
  EXPECT_EQ(parse_h264_sps_profile_idc(read_fixture("keyframe_64x48.h264")), 66);
}

TEST(H264Wire, ReadsPictureSizeFromEncoderOutput) {
  struct Case {
    const char* fixture;
    PictureSize size;
  };
  const Case cases[] = {
      {"sps_baseline_1920x1080.h264", {1920, 1080}},   {"sps_high_1280x720.h264", {1280, 720}},
      {"sps_high422_1366x768.h264", {1366, 768}},      {"sps_high444_1366x768.h264", {1366, 768}},
      {"sps_interlaced_1920x1080.h264", {1920, 1080}}, {"keyframe_64x48.h264", {64, 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(parse_h264_sps_dimensions(read_fixture(c.fixture)), c.size);
  }
}

TEST(H264Wire, ReadsPictureSizeFieldByField) {
  auto with = [](auto change) {
    Sps sps;
    change(sps);
    return sps;
  };
  struct Case {
    const char* name;
    Sps sps;
    std::optional<PictureSize> size;
  };
  const Case cases[] = {
      {"baseline 1080p", with([](Sps& s) {
         s.crop = {0, 0, 0, 4};
       }),
       PictureSize{1920, 1080}},
      {"main, poc 0", with([](Sps& s) { s.profile = 77, s.poc_type = 0; }),
       PictureSize{1920, 1088}},
      {"high with scaling lists", with([](Sps& s) {
         s.profile = 100, s.scaling_lists = {0, 1, 6, 7}, s.width_mbs_minus1 = 79,
         s.height_units_minus1 = 44;
       }),
       PictureSize{1280, 720}},
      {"4:4:4 twelve lists, crop unit 1", with([](Sps& s) {
         s.profile = 244, s.chroma_format = 3, s.scaling_lists = {0, 9, 10, 11},
         s.width_mbs_minus1 = 3, s.height_units_minus1 = 3, s.crop = {1, 0, 1, 0};
       }),
       PictureSize{63, 63}},
      {"separate colour planes, crop unit 1", with([](Sps& s) {
         s.profile = 244, s.chroma_format = 3, s.separate_planes = true, s.width_mbs_minus1 = 3,
         s.height_units_minus1 = 3, s.crop = {0, 3, 0, 3};
       }),
       PictureSize{61, 61}},
      {"4:2:2 crop units 2 and 1", with([](Sps& s) {
         s.profile = 122, s.chroma_format = 2, s.width_mbs_minus1 = 3, s.height_units_minus1 = 3,
         s.crop = {0, 1, 0, 1};
       }),
       PictureSize{62, 63}},
      {"monochrome crop unit 1", with([](Sps& s) {
         s.profile = 100, s.chroma_format = 0, s.width_mbs_minus1 = 3, s.height_units_minus1 = 3,
         s.crop = {1, 0, 0, 1};
       }),
       PictureSize{63, 63}},
      {"fields: height doubled, crop unit 4", with([](Sps& s) {
         s.profile = 100, s.frame_mbs_only = false, s.height_units_minus1 = 33,
         s.crop = {0, 0, 0, 2};
       }),
       PictureSize{1920, 1080}},
      {"poc 1 with a full cycle", with([](Sps& s) { s.poc_type = 1, s.poc_cycle = 255; }),
       PictureSize{1920, 1088}},
      {"poc cycle 256", with([](Sps& s) { s.poc_type = 1, s.poc_cycle = 256; }), std::nullopt},
      {"poc type 3", with([](Sps& s) { s.poc_type = 3; }), std::nullopt},
      {"profile 144", with([](Sps& s) { s.profile = 144; }), std::nullopt},
      {"chroma format 4", with([](Sps& s) { s.profile = 100, s.chroma_format = 4; }), std::nullopt},
      {"widest", with([](Sps& s) { s.width_mbs_minus1 = 0x0FFFFFFE; }),
       PictureSize{0xFFFFFFF0u, 1088}},
      {"too wide", with([](Sps& s) { s.width_mbs_minus1 = 0x0FFFFFFF; }), std::nullopt},
      {"tallest frame", with([](Sps& s) { s.height_units_minus1 = 0x0FFFFFFE; }),
       PictureSize{1920, 0xFFFFFFF0u}},
      {"taller than 32 bits", with([](Sps& s) { s.height_units_minus1 = 0x0FFFFFFF; }),
       std::nullopt},
      {"fields taller than 32 bits", with([](Sps& s) {
         s.profile = 100, s.frame_mbs_only = false, s.height_units_minus1 = 0x0FFFFFFE;
       }),
       std::nullopt},
      {"height code all ones", with([](Sps& s) { s.height_units_minus1 = 0xFFFFFFFF; }),
       std::nullopt},
      {"crop to zero width", with([](Sps& s) {
         s.width_mbs_minus1 = 0, s.crop = {4, 4, 0, 0};
       }),
       std::nullopt},
      {"crop below zero", with([](Sps& s) {
         s.width_mbs_minus1 = 0, s.crop = {5, 4, 0, 0};
       }),
       std::nullopt},
      {"crop sum beyond 32 bits", with([](Sps& s) {
         s.crop = {0xFFFFFFFE, 0xFFFFFFFE, 0, 0};
       }),
       std::nullopt},
      {"crop product beyond 32 bits", with([](Sps& s) {
         s.crop = {0, 0, 0x80000000u, 0};
       }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_h264_sps_dimensions(c.sps.annex_b()), c.size);
  }
}

TEST(H264Wire, DropsEmulationPreventionBytes) {
  // An id coded with 31 leading zeros puts three zero bytes in a row into the RBSP, so the
  // unit must carry 00 00 03.
  Sps sps;
  sps.sps_id = 0xFFFFFFFE;
  const base::Bytes data = sps.annex_b();
  const base::Bytes escape = {0, 0, 3};
  ASSERT_NE(std::search(data.begin() + 4, data.end(), escape.begin(), escape.end()), data.end());
  EXPECT_EQ(parse_h264_sps_dimensions(data), (PictureSize{1920, 1088}));

  // A 0x03 after fewer than two zeros is data: here it breaks the id's code.
  base::Bytes no_escape = {0, 0, 0, 1, 0x67, 66, 0, 40, 0x03, 0x80};
  EXPECT_EQ(parse_h264_sps_dimensions(no_escape), std::nullopt);
}

TEST(H264Wire, TruncatedSpsGivesNoneOrTheWholeAnswer) {
  for (const char* fixture : {"sps_baseline_1920x1080.h264", "sps_high444_1366x768.h264"}) {
    const base::Bytes whole = read_fixture(fixture);
    const auto expected = parse_h264_sps_dimensions(whole);
    ASSERT_TRUE(expected);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      auto size = parse_h264_sps_dimensions(base::ByteView(whole).first(n));
      EXPECT_TRUE(!size || size == expected);
      if (n < 12) {
        EXPECT_FALSE(size);
      }
    }
  }
}

TEST(H264Wire, LooksAtNoMoreThan4096BytesOfTheSps) {
  // Long codes (63 bits, each with zero bytes that need 0x03 escapes) push the cropping fields
  // towards the end of the window; the reader succeeds exactly when the last bit it needs lies
  // within the first 4096 bytes after the header.
  Sps sps;
  sps.profile = 244;
  sps.chroma_format = 3;
  sps.scaling_lists = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  sps.long_scaling_deltas = true;
  sps.poc_type = 1;
  sps.offset_for_ref_frame = -((std::int64_t{1} << 31) - 1);
  sps.crop = {0, 0, 0, 4};
  std::size_t last_needed = 0;
  std::uint32_t cycle = 0;
  for (; cycle < 255; ++cycle) {
    sps.poc_cycle = cycle + 1;
    sps.annex_b(&last_needed);
    if (last_needed >= 4096) {
      break;
    }
  }
  ASSERT_LT(cycle, 255u);
  std::vector<std::size_t> seen;
  // Shorter and longer codes ahead of the cycle move the end by two bits at a time.
  sps.poc_cycle = cycle;
  for (std::uint32_t id : {0u, 1u, 3u}) {
    for (int shift = 0; shift < 31; ++shift) {
      sps.sps_id = id;
      sps.offset_for_non_ref_pic = std::int64_t{1} << shift;
      const base::Bytes data = sps.annex_b(&last_needed);
      SCOPED_TRACE(testing::Message()
                   << "id " << id << ", shift " << shift << ", last byte needed " << last_needed);
      EXPECT_EQ(parse_h264_sps_dimensions(data).has_value(), last_needed < 4096);
      seen.push_back(last_needed);
    }
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), 4095u), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), 4096u), seen.end());
}

}  // namespace
}  // namespace quillmere::remote_desktop::wire
