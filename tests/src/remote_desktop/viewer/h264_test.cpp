#include "src/remote_desktop/viewer/h264.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::remote_desktop::viewer::h264 {
namespace {

using Bytes = base::Bytes;

struct ErrorCase {
  std::string name;
  Bytes input;
  std::string code;
};

TEST(ViewerH264Parse, RejectsMalformedAccessUnits) {
  const std::vector<ErrorCase> cases = {
      {"empty", {}, "missing_start_code"},
      {"only zeros", {0, 0, 0}, "missing_start_code"},
      {"no start code", {0x67, 0x42, 0, 0x1F}, "invalid_annex_b"},
      {"single zero before one", {0, 1, 0x65}, "invalid_annex_b"},
      {"two start codes in a row", {0, 0, 1, 0, 0, 1, 0x65}, "empty_nal"},
      {"start code at the end", {0, 0, 1, 0x65, 0x88, 0, 0, 1}, "empty_nal"},
      {"forbidden bit", {0, 0, 1, 0xE5, 0x88}, "invalid_nal"},
      {"forbidden bit in a later unit", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x88}, "invalid_nal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, c.code);
  }
}

TEST(ViewerH264Parse, KeepsParameterSetsApartAndLengthPrefixesTheRest) {
  const Bytes input = {0, 0, 0, 1,    0x67, 0x42, 0xC0, 0x1F,  // SPS
                       0, 0, 0, 1,    0x68, 0xCE, 0x3C, 0x80,  // PPS
                       0, 0, 1, 0x06, 0x05, 0x01,              // SEI, kept in data
                       0, 0, 0, 1,    0x65, 0x88, 0x84, 0x00, 0x21, 0, 0};
  auto unit = parse(input);
  ASSERT_TRUE(unit) << unit.error().code;
  EXPECT_EQ(unit->sps, (Bytes{0x67, 0x42, 0xC0, 0x1F}));
  EXPECT_EQ(unit->pps, (Bytes{0x68, 0xCE, 0x3C, 0x80}));
  EXPECT_TRUE(unit->idr);
  EXPECT_TRUE(unit->vcl);
  // The zero inside the slice stays; the trailing zeros after it do not.
  EXPECT_EQ(unit->data,
            (Bytes{0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x21}));
}

TEST(ViewerH264Parse, AnEmulationPreventionByteKeepsAUnitWhole) {
  // 00 00 03 01 inside a unit is escaped payload, not a start code; the unit is kept as sent.
  auto unit = parse(Bytes{0, 0, 1, 0x65, 0x88, 0, 0, 3, 1, 0x7F});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->data, (Bytes{0, 0, 0, 7, 0x65, 0x88, 0, 0, 3, 1, 0x7F}));
}

TEST(ViewerH264Parse, ParameterSetsAloneHoldNoSliceAndLaterSetsReplaceEarlier) {
  auto unit = parse(Bytes{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x67, 3});
  ASSERT_TRUE(unit);
  EXPECT_FALSE(unit->vcl);
  EXPECT_FALSE(unit->idr);
  EXPECT_TRUE(unit->data.empty());
  EXPECT_EQ(unit->sps, (Bytes{0x67, 3}));

  auto non_idr = parse(Bytes{0, 0, 1, 0x41, 0x9A});
  ASSERT_TRUE(non_idr);
  EXPECT_TRUE(non_idr->vcl);
  EXPECT_FALSE(non_idr->idr);
}

TEST(ViewerH264Parse, FailedAddLeavesTheUnitAsItWas) {
  AccessUnit unit;
  ASSERT_TRUE(unit.add(Bytes{0x41, 1}));
  const Bytes before = unit.data;
  EXPECT_EQ(unit.add(Bytes{}).error().code, "empty_nal");
  EXPECT_EQ(unit.add(Bytes{0x85, 1}).error().code, "invalid_nal");
  EXPECT_EQ(unit.data, before);
  EXPECT_FALSE(unit.idr);
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer::h264
