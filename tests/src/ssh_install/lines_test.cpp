#include "src/ssh_install/lines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::ssh_install {
namespace {

using testing::ElementsAre;

std::vector<std::string> feed(LineCollector& c, std::string_view text) {
  return c.feed(base::as_bytes(text));
}

TEST(SshLines, SplitsAcrossReadsAndStripsCarriageReturns) {
  LineCollector c;
  EXPECT_THAT(feed(c, "one\r\ntw"), ElementsAre("one"));
  EXPECT_THAT(feed(c, "o\r\r\n\nthree"), ElementsAre("two", ""));
  EXPECT_EQ(c.take_rest(), "three");
  EXPECT_EQ(c.take_rest(), std::nullopt);
}

TEST(SshLines, KeepsInnerCarriageReturnsAndReplacesInvalidUtf8) {
  LineCollector c;
  EXPECT_THAT(feed(c, "a\rb\xff\r\n"), ElementsAre("a\rb\xEF\xBF\xBD"));
}

TEST(SshLines, CutsLongLinesAndDropsTheRestUpToTheLineFeed) {
  LineCollector c;
  std::string chunk(5000, 'x');
  EXPECT_TRUE(feed(c, chunk).empty());
  EXPECT_TRUE(feed(c, chunk).empty());
  std::vector<std::string> lines = feed(c, "tail\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(8192, 'x'));
  EXPECT_EQ(lines[1], "next");
}

TEST(SshLines, TerminalText) {
  struct Case {
    const char* text;
    std::optional<PromptKind> kind;
  };
  const Case cases[] = {
      {"root@host's password: ", PromptKind::password},
      {"Enter passphrase for key '/root/.ssh/id': ", PromptKind::passphrase},
      {"Bad PASSPHRASE, try again for /k: ", PromptKind::passphrase},
      {"Verification code: ", PromptKind::password},
      {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", std::nullopt},
      {"ED25519 key FINGERPRINT is SHA256:abc.", std::nullopt},
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
      {"\xC2\xA0\xE2\x80\x83", std::nullopt},  // no-break space, em space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_terminal_text(base::as_bytes(c.text)), c.kind);
  }
}

}  // namespace
}  // namespace quillmere::ssh_install
