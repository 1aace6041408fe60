#include "platform/webrtc/sctp/dcep.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace webrtc::sctp {
namespace {

base::Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/sctp/dcep/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

using R = DcepOpen::Reliability;

struct OpenCase {
  const char* file;
  DcepOpen expected;
};

TEST(Dcep, ParsesAndReencodesFixtures) {
  const OpenCase cases[] = {
      {"open_reliable.bin", {true, R::reliable, 0, 256, "chat", ""}},
      {"open_unordered_no_rexmit.bin", {false, R::rexmit, 0, 0, "quillmere-pointer", ""}},
      {"open_timed_protocol.bin", {true, R::timed, 1000, 512, "log", "json"}},
      {"open_rexmit_utf8.bin",
       {true, R::rexmit, 3, 128,
        "\xc3\xbc"
        "ber",
        "v1"}},
      {"open_empty_label.bin", {false, R::reliable, 0, 256, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const base::Bytes bytes = fixture(c.file);
    auto parsed = parse_dcep(bytes);
    ASSERT_TRUE(parsed) << parsed.error().code;
    ASSERT_TRUE(std::holds_alternative<DcepOpen>(*parsed));
    EXPECT_EQ(std::get<DcepOpen>(*parsed), c.expected);
    auto encoded = encode_dcep_open(c.expected);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, bytes);
  }
  auto ack = parse_dcep(fixture("ack.bin"));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*ack));
  EXPECT_EQ(encode_dcep_ack(), fixture("ack.bin"));
}

TEST(Dcep, EveryTruncationFailsCleanly) {
  const base::Bytes open = fixture("open_timed_protocol.bin");
  for (std::size_t n = 0; n < open.size(); ++n) {
    SCOPED_TRACE(n);
    auto parsed = parse_dcep(base::ByteView(open.data(), n));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, "dcep_too_short");
  }
}

TEST(Dcep, RejectsMalformedMessages) {
  const base::Bytes good = fixture("open_reliable.bin");
  auto with = [&](std::size_t at, std::uint8_t value) {
    base::Bytes b = good;
    b[at] = value;
    return b;
  };
  base::Bytes trailing = good;
  trailing.push_back('x');
  base::Bytes bad_utf8 = good;
  bad_utf8[12] = 0xff;
  const struct {
    const char* name;
    base::Bytes bytes;
    std::size_t max_size;
    const char* code;
  } cases[] = {
      {"unknown message type", with(0, 0x04), kMaxDcepSize, "dcep_bad_type"},
      {"unknown channel type", with(1, 0x03), kMaxDcepSize, "dcep_bad_channel_type"},
      {"unknown unordered channel type", with(1, 0x83), kMaxDcepSize, "dcep_bad_channel_type"},
      {"label longer than the message", with(9, 0x05), kMaxDcepSize, "dcep_too_short"},
      {"bytes after the protocol", trailing, kMaxDcepSize, "dcep_trailing_bytes"},
      {"ack with a body", {0x02, 0x00}, kMaxDcepSize, "dcep_trailing_bytes"},
      {"label not UTF-8", bad_utf8, kMaxDcepSize, "dcep_bad_text"},
      {"above the caller's limit", good, good.size() - 1, "dcep_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_dcep(c.bytes, c.max_size);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, c.code);
  }
}

TEST(Dcep, ChannelSettingsMapBothWays) {
  ChannelConfig pointer{.label = "p", .ordered = false, .max_retransmits = 0};
  const DcepOpen open = dcep_open_for(pointer);
  EXPECT_FALSE(open.ordered);
  EXPECT_EQ(open.reliability_kind, R::rexmit);
  const ChannelConfig back = channel_config_from(open);
  EXPECT_EQ(back.max_retransmits, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(back.max_lifetime_ms);
  EXPECT_FALSE(back.ordered);

  // A 32-bit retransmission count beyond our 16-bit setting saturates rather than wraps.
  DcepOpen many{true, R::rexmit, 70000, 0, "x", ""};
  EXPECT_EQ(channel_config_from(many).max_retransmits, std::optional<std::uint16_t>(0xFFFF));

  DcepOpen long_label;
  long_label.label.assign(0x10000, 'a');
  auto encoded = encode_dcep_open(long_label);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().code, "dcep_too_long");
}

}  // namespace
}  // namespace webrtc::sctp
