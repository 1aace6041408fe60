// Storage sections on the real file system.
#include "src/local_privacy/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/src/local_privacy/temp_dir.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
namespace fs = std::filesystem;

const std::string kScope = "0123456789abcdefABCDEF01";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Storage : public ::testing::Test {
 protected:
  base::Result<std::string> run(Json req) { return storage(dir_.string(), req); }
  std::string code(Json req) {
    auto r = run(std::move(req));
    return r ? "ok:" + *r : r.error().code;
  }
  bool leftover_temp(const fs::path& d) {
    for (auto& e : fs::directory_iterator(d)) {
      if (e.path().filename().string().ends_with(".tmp")) {
        return true;
      }
    }
    return false;
  }

  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "data";
};

TEST_F(Storage, VaultCreatesTheDataDirectoryAndRoundTrips) {
  EXPECT_EQ(code({{"section", "vault"}}), "ok:");
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(code({{"section", "vault"}, {"value", "{not json"}}), "ok:");
  EXPECT_EQ(code({{"section", "vault"}}), "ok:{not json");
  EXPECT_EQ(mode_of(dir_ / "local-privacy-dev-vault.json"), 0600u);
  EXPECT_FALSE(leftover_temp(dir_));

  ::chmod(dir_.c_str(), 0755);  // an existing data directory keeps its permissions
  EXPECT_EQ(code({{"section", "vault"}}), "ok:{not json");
  EXPECT_EQ(mode_of(dir_), 0755u);
}

TEST_F(Storage, ScopedFilesAreSeparateAndEmptyValuesWork) {
  const std::string lower = "0123456789abcdefabcdef01";
  EXPECT_EQ(code({{"section", "meta"}, {"hash", kScope}}), "ok:");
  EXPECT_EQ(code({{"section", "meta"}, {"hash", kScope}, {"value", "m"}}), "ok:");
  EXPECT_EQ(code({{"section", "llm"}, {"hash", kScope}, {"value", ""}}), "ok:");
  EXPECT_EQ(code({{"section", "meta"}, {"hash", kScope}}), "ok:m");
  EXPECT_EQ(code({{"section", "meta"}, {"hash", lower}}), "ok:");  // case matters
  EXPECT_EQ(code({{"section", "llm"}, {"hash", kScope}}), "ok:");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "local-privacy-llm" / (kScope + ".json")));
  EXPECT_EQ(mode_of(dir_ / "local-privacy-meta"), 0700u);
}

TEST_F(Storage, HomeReturnsAndCreatesThePrivateDirectory) {
  auto home = run({{"section", "home"}, {"hash", kScope}, {"value", 3}});
  ASSERT_TRUE(home) << home.error().code;
  EXPECT_EQ(*home, (dir_ / "privacy" / kScope).string());
  EXPECT_EQ(mode_of(*home), 0700u);
  ::chmod(home->c_str(), 0777);
  ASSERT_TRUE(run({{"section", "home"}, {"hash", kScope}}));
  EXPECT_EQ(mode_of(*home), 0700u);  // forced again
}

TEST_F(Storage, Errors) {
  EXPECT_EQ(storage("relative/dir", {{"section", "vault"}}).error().code, "no_storage");
  EXPECT_EQ(code({{"section", "meta"}, {"hash", kScope}, {"value", nullptr}}), "bad_value");
  EXPECT_TRUE(fs::is_directory(dir_ / "local-privacy-meta"));  // created all the same
  EXPECT_EQ(code({{"section", "meta"}, {"hash", "abc"}}), "invalid_scope");

  fs::create_directories(tmp_.path() / "file-parent");
  std::ofstream(tmp_.path() / "file-parent" / "x") << "";
  EXPECT_EQ(
      storage((tmp_.path() / "file-parent" / "x").string(), {{"section", "vault"}}).error().code,
      "no_storage");
}

TEST_F(Storage, SymbolicLinksAreRefused) {
  fs::create_directories(dir_);
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_symlink(tmp_.path() / "elsewhere", dir_ / "local-privacy-meta");
  EXPECT_EQ(code({{"section", "meta"}, {"hash", kScope}}), "unsafe_path");
  fs::create_symlink(tmp_.path() / "elsewhere", dir_ / "privacy");
  EXPECT_EQ(code({{"section", "home"}, {"hash", kScope}}), "unsafe_path");
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));

  // A file that is a link reads as a failure; a write replaces the link, not its target.
  std::ofstream(tmp_.path() / "target.json") << "secret";
  fs::create_symlink(tmp_.path() / "target.json", dir_ / "local-privacy-dev-vault.json");
  EXPECT_EQ(code({{"section", "vault"}}), "read_failed");
  EXPECT_EQ(code({{"section", "vault"}, {"value", "new"}}), "ok:");
  EXPECT_FALSE(fs::is_symlink(dir_ / "local-privacy-dev-vault.json"));
  EXPECT_EQ(code({{"section", "vault"}}), "ok:new");
  std::ifstream target(tmp_.path() / "target.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "secret");
}

TEST_F(Storage, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_EQ(code({{"section", "llm"}, {"hash", kScope}, {"value", "old"}}), "ok:");
  auto target = dir_ / "local-privacy-llm" / (kScope + ".json");
  // A directory in the file's place makes the rename fail.
  fs::remove(target);
  fs::create_directories(target / "child");
  EXPECT_EQ(code({{"section", "llm"}, {"hash", kScope}, {"value", "new"}}), "write_failed");
  EXPECT_FALSE(leftover_temp(dir_ / "local-privacy-llm"));
  EXPECT_EQ(code({{"section", "llm"}, {"hash", kScope}}), "read_failed");
}

TEST_F(Storage, InvalidUtf8FileIsAReadFailure) {
  ASSERT_EQ(code({{"section", "vault"}}), "ok:");
  std::ofstream(dir_ / "local-privacy-dev-vault.json", std::ios::binary) << "\xff\xfe";
  EXPECT_EQ(code({{"section", "vault"}}), "read_failed");
}

}  // namespace
}  // namespace quillmere::local_privacy
