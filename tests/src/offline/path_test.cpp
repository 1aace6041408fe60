// The offline path rule in real mode, against a data directory on disk.
#include "src/offline/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmere::offline {
namespace {

namespace fs = std::filesystem;

class OfflinePath : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) /
            ("offline-path-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "offline" / "real");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string b() const { return base_.string(); }
  fs::path base_;
};

TEST_F(OfflinePath, ResolvesAndRefuses) {
  struct Case {
    std::string raw;
    bool root_allowed;
    std::string expected;  // empty: refused with invalid_path
  };
  const Case cases[] = {
      {"${dataDir}/offline/a.pdf", false, b() + "/offline/a.pdf"},
      {b() + "/offline/a.pdf", false, b() + "/offline/a.pdf"},
      {"${dataDir}/offline/new/deeper/a.pdf", false, b() + "/offline/new/deeper/a.pdf"},
      {"${dataDir}offline/a.pdf", false, ""},  // no slash after the brace: taken literally
      {"${dataDir}/offline", false, ""},
      {"${dataDir}/offline/", false, ""},
      {"${dataDir}/offline", true, b() + "/offline"},
      {"${dataDir}/offline//", true, b() + "/offline//"},
      {"${dataDir}//etc/hosts", false, ""},
      {"${dataDir}/../offline/a", false, ""},
      {"${dataDir}/offline/../offline/a", false, ""},
      {"${dataDir}/offline/real/../../x", false, ""},
      {"${dataDir}/offline2/a", false, ""},
      {"${dataDir}/offlin/a", false, ""},
      {"${dataDir}/", true, ""},
      {"offline/a.pdf", false, ""},
      {"", false, ""},
      {std::string("${dataDir}/offline/a\0/../../x", 29), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = path(c.raw, base_, c.root_allowed);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().code, "invalid_path");
    } else {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(*r, c.expected);
    }
  }
  // "${dataDir}/" followed by an absolute path replaces the base: here with the same path.
  auto absolute_rest = path("${dataDir}/" + b() + "/offline/a", base_, false);
  ASSERT_TRUE(absolute_rest);
  EXPECT_EQ(*absolute_rest, b() + "/offline/a");
}

TEST_F(OfflinePath, NoDataDirectory) {
  auto r = path("${dataDir}/offline/a", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_storage");
}

TEST_F(OfflinePath, SymbolicLinksBelowTheBaseAreRefused) {
  fs::create_directory_symlink(base_ / "offline" / "real", base_ / "offline" / "docs");
  fs::create_symlink("/etc/hosts", base_ / "offline" / "real" / "file-link");
  for (const std::string raw :
       {"${dataDir}/offline/docs", "${dataDir}/offline/docs/a.pdf", "${dataDir}/offline/docs/x/y",
        "${dataDir}/offline/real/file-link"}) {
    SCOPED_TRACE(raw);
    auto r = path(raw, base_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_path");
  }
  EXPECT_TRUE(path("${dataDir}/offline/real/a.pdf", base_, false));

  // The offline root itself as a link is below the base too.
  fs::rename(base_ / "offline", base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "offline");
  EXPECT_FALSE(path("${dataDir}/offline/real/a.pdf", base_, false));
}

TEST_F(OfflinePath, TheBaseDirectoryItselfIsNotTested) {
  const fs::path link = base_.string() + "-link";
  fs::remove(link);
  fs::create_directory_symlink(base_, link);
  auto r = path("${dataDir}/offline/real/a.pdf", link, false);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r, link.string() + "/offline/real/a.pdf");
  fs::remove(link);
}

TEST(OfflinePathComponents, AtOrBelow) {
  EXPECT_TRUE(is_at_or_below("/a/offline", "/a/offline"));
  EXPECT_TRUE(is_at_or_below("/a/offline/", "/a//offline"));
  EXPECT_TRUE(is_at_or_below("/a/offline/b/c", "/a/offline"));
  EXPECT_FALSE(is_at_or_below("/a/offline2", "/a/offline"));
  EXPECT_FALSE(is_at_or_below("/a/ab", "/a/a"));
  EXPECT_FALSE(is_at_or_below("/a", "/a/offline"));
}

}  // namespace
}  // namespace quillmere::offline
