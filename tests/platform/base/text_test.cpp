#include <gtest/gtest.h>

#include "platform/base/bytes.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/utf8.hpp"
#include "platform/base/uuid.hpp"

namespace base {
namespace {

TEST(NoControlChars, FollowsTheFreeTextRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"two words", true},
      {std::string(256, 'a'), true},
      {"", false},
      {std::string(257, 'a'), false},
      {" lead", false},
      {"trail ", false},
      {"a\xc2\x85z", false},    // U+0085
      {"a\x7fz", false},        // U+007F
      {"\xc2\xa0nbsp", false},  // no-break space at the start
      {"nbsp\xc2\xa0", false},  // and at the end
      {"ideographic\xe3\x80\x80", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(no_control_chars(c.text, 256), c.ok);
  }
}

// Long ASCII runs are checked a word at a time: a fault or a multi-byte character at any offset
// from a word boundary is still found, and a sequence cut off at the end is refused.
TEST(Utf8, CheckFindsEveryFaultWhateverItsOffsetInAnAsciiRun) {
  for (std::size_t run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const std::string ascii(run, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii + "\xc3\xa9" + ascii));           // é
    EXPECT_TRUE(is_valid_utf8(ascii + "\xf0\x9f\x98\x80" + "tail"));  // U+1F600
    EXPECT_FALSE(is_valid_utf8(ascii + "\xff" + ascii));
    EXPECT_FALSE(is_valid_utf8(ascii + "\xe2\x82"));              // cut off
    EXPECT_FALSE(is_valid_utf8(ascii + "\xed\xa0\x80" + ascii));  // U+D800
  }
}

TEST(Utf8, ReplacesInvalidSequencesAndRefusesSurrogatesAndOverlongs) {
  EXPECT_EQ(replace_invalid_utf8("a\xff"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // U+D800
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong "/"
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(Uuid, AcceptsOnlyTheHyphenatedVersionFourForm) {
  EXPECT_TRUE(is_valid_uuid_v4("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
  EXPECT_FALSE(is_valid_uuid_v4("3f2504e04f8941d39a0c0305e82c3301"));
  EXPECT_FALSE(is_valid_uuid_v4("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"));
  EXPECT_FALSE(is_valid_uuid_v4("urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  EXPECT_FALSE(is_valid_uuid_v4("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  EXPECT_FALSE(is_valid_uuid_v4("00000000-0000-0000-0000-000000000000"));
  auto generated = generate_uuid_v4();
  ASSERT_TRUE(generated);
  EXPECT_TRUE(is_valid_uuid_v4(*generated));
  EXPECT_EQ(*generated, format_uuid(*parse_uuid(*generated)));
  EXPECT_NE(*generated, *generate_uuid_v4());
}

TEST(Digests, MatchKnownVectors) {
  EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Sha256 pieces;
  pieces.update(as_bytes("a"));
  pieces.update(as_bytes("bc"));
  EXPECT_EQ(pieces.finish(), sha256(as_bytes("abc")));
  EXPECT_TRUE(constant_time_equal(as_bytes("same"), as_bytes("same")));
  EXPECT_FALSE(constant_time_equal(as_bytes("same"), as_bytes("samE")));
  EXPECT_FALSE(constant_time_equal(as_bytes("same"), as_bytes("sam")));
}

}  // namespace
}  // namespace base
