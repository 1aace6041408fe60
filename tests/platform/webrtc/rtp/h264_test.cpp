#include "platform/webrtc/rtp/h264.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/errors.hpp"
#include "tests/platform/webrtc/rtp/encoded_stream.hpp"
#include "tests/platform/webrtc/rtp/fixtures.hpp"

namespace webrtc::rtp {
namespace {

using testing::hex;

std::vector<base::Bytes> copies(const std::vector<base::ByteView>& views) {
  std::vector<base::Bytes> out;
  for (base::ByteView v : views) {
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}

std::vector<base::ByteView> views(const std::vector<base::Bytes>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(H264, RealAccessUnitsRoundTripAtSeveralPacketSizes) {
  const auto units = testing::encode_test_pattern(8, 4, "640x480");
  ASSERT_EQ(units.size(), 8U) << "ffmpeg with libx264 is needed";
  for (std::size_t max_payload : {std::size_t{64}, std::size_t{1100}, std::size_t{65535}}) {
    SCOPED_TRACE(max_payload);
    bool saw_stap = false, saw_fu = false;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const auto nals = split_annex_b(units[i]);
      auto payloads = packetize_h264(nals, max_payload);
      ASSERT_TRUE(payloads);
      for (const auto& p : *payloads) {
        EXPECT_LE(p.size(), max_payload);
        saw_stap |= (p[0] & 0x1f) == 24;
        saw_fu |= (p[0] & 0x1f) == 28;
      }
      auto back = depacketize_h264(views(*payloads));
      ASSERT_TRUE(back) << back.error().detail;
      EXPECT_EQ(*back, copies(nals));
      EXPECT_EQ(join_annex_b(*back), units[i]);
      EXPECT_EQ(contains_idr(*back), i % 4 == 0) << i;
    }
    EXPECT_TRUE(saw_stap);  // SPS and PPS travel together
    if (max_payload < 65535) {
      EXPECT_TRUE(saw_fu);
    }
  }
}

TEST(H264, SplitAnnexBHandlesBothStartCodes) {
  const base::Bytes stream = hex("00000001 6742 000001 68ce 00000001 6588 0000");
  const auto nals = split_annex_b(stream);
  ASSERT_EQ(nals.size(), 3U);
  EXPECT_EQ(base::Bytes(nals[0].begin(), nals[0].end()), hex("6742"));
  EXPECT_EQ(base::Bytes(nals[1].begin(), nals[1].end()), hex("68ce"));
  EXPECT_EQ(base::Bytes(nals[2].begin(), nals[2].end()), hex("65880000"));
  const base::Bytes zeros = hex("000000");
  EXPECT_TRUE(split_annex_b(zeros).empty());
}

TEST(H264, MalformedPayloadSequencesAreRefused) {
  struct Case {
    const char* name;
    std::vector<const char*> payloads;
  } cases[] = {
      {"empty payload", {""}},
      {"STAP-A size overruns", {"18 0005 6742"}},
      {"STAP-A zero size", {"18 0000 0002 6742"}},
      {"STAP-A cut in the size", {"18 0002 6742 00"}},
      {"FU-A without start", {"7c 05 aa"}},
      {"FU-A without end", {"7c 85 aa", "7c 05 bb"}},
      {"FU-A restarted", {"7c 85 aa", "7c 85 bb"}},
      {"single NAL inside a fragment", {"7c 85 aa", "41 bb"}},
      {"STAP-B", {"19 0000 0002 6742"}},
      {"FU-B", {"7d 85 0000 aa"}},
      {"NAL type 0", {"00 aa"}},
      {"STAP-A inside STAP-A", {"18 0003 180001"}},
      {"FU-A carrying type 28", {"7c 9c aa", "7c 5c bb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Bytes> bytes;
    for (const char* p : c.payloads) {
      bytes.push_back(hex(p));
    }
    auto got = depacketize_h264(views(bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, errors::kH264BadPayload);
  }
  EXPECT_EQ(packetize_h264({}, 1200).error().code, errors::kH264BadAccessUnit);
  const base::Bytes nal = hex("6588");
  EXPECT_EQ(packetize_h264({nal}, 63).error().code, errors::kH264BadAccessUnit);
}

// The fuzzer's seed: 2-byte length, payload, ... (STAP-A, an FU-A pair, a single NAL unit).
TEST(H264, SeedFixtureDepacketizes) {
  const base::Bytes file = testing::fixture("h264/stap_fu_single.bin");
  std::vector<base::ByteView> payloads;
  for (std::size_t at = 0; at + 2 <= file.size();) {
    const std::size_t n = (std::size_t{file[at]} << 8) | file[at + 1];
    payloads.push_back(base::ByteView(file).subspan(at + 2, n));
    at += 2 + n;
  }
  ASSERT_EQ(payloads.size(), 4U);
  auto units = depacketize_h264(payloads);
  ASSERT_TRUE(units);
  EXPECT_EQ(*units, (std::vector<base::Bytes>{hex("6742e01f"), hex("68ce"), hex("65aabbccdd"),
                                              hex("419a")}));
  EXPECT_TRUE(contains_idr(*units));
}

TEST(H264, FragmentsKeepTheNalHeader) {
  base::Bytes nal(3000, 0xab);
  nal[0] = 0x65;  // NRI 3, IDR
  auto payloads = packetize_h264({nal}, 1000).value();
  ASSERT_EQ(payloads.size(), 4U);
  EXPECT_EQ(payloads[0][0], 0x7c);
  EXPECT_EQ(payloads[0][1], 0x85);
  EXPECT_EQ(payloads[1][1], 0x05);
  EXPECT_EQ(payloads[3][1], 0x45);
  EXPECT_TRUE(is_fu_continuation(payloads[1]));
  EXPECT_FALSE(is_fu_continuation(payloads[0]));
}

}  // namespace
}  // namespace webrtc::rtp
