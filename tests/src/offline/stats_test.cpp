// Statistics walk and removal on a real directory tree.
#include "src/offline/stats.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillmere::offline {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

class OfflineTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("offline-tree-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(OfflineTree, CountsRegularFilesOnly) {
  write_file(root_ / "a.pdf", 10);
  write_file(root_ / "sub" / "b.pdf", 20);
  write_file(root_ / "sub" / "deep" / "c.pdf", 0);
  fs::create_directories(root_ / "empty");
  write_file(root_ / ".." / (root_.filename().string() + "-outside") / "big", 1000);
  fs::create_symlink(root_.parent_path() / (root_.filename().string() + "-outside"),
                     root_ / "dir-link");
  fs::create_symlink(root_ / "a.pdf", root_ / "file-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root_ / "s").string();
  if (sock_path.size() < sizeof(addr.sun_path)) {
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  auto all = stats(root_.string());
  ::close(sock);
  fs::remove_all(root_.parent_path() / (root_.filename().string() + "-outside"));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->total_bytes, 30u);
  EXPECT_EQ(all->file_count, 3u);

  auto one = stats((root_ / "a.pdf").string());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->total_bytes, 10u);
  EXPECT_EQ(one->file_count, 1u);

  auto link = stats((root_ / "dir-link").string());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->file_count, 0u) << "a link is never followed, not even at the top";

  auto missing = stats((root_ / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Files that come and go during the walk must not turn the whole answer into "not found".
TEST_F(OfflineTree, EntriesVanishingDuringTheWalkCountAsNothing) {
  write_file(root_ / "keep" / "stable.pdf", 100);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; i = (i + 1) % 64) {
      const fs::path dir = root_ / ("churn" + std::to_string(i));
      write_file(dir / "f", 1);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  });
  for (int round = 0; round < 2000; ++round) {
    auto r = stats(root_.string());
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    ASSERT_GE(r->file_count, 1u);
    ASSERT_GE(r->total_bytes, 100u);
  }
  stop = true;
  churn.join();
}

TEST_F(OfflineTree, Removal) {
  write_file(root_ / "a.pdf", 1);
  write_file(root_ / "dir" / "x" / "y.pdf", 1);
  fs::create_directories(root_ / "kept");
  fs::create_symlink(root_ / "kept", root_ / "dir" / "link");

  EXPECT_EQ(remove_path((root_ / "a.pdf").string()), true);
  EXPECT_FALSE(fs::exists(root_ / "a.pdf"));
  EXPECT_EQ(remove_path((root_ / "a.pdf").string()), false);
  EXPECT_EQ(remove_path((root_ / "dir").string()), true);
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  EXPECT_TRUE(fs::exists(root_ / "kept")) << "a link inside the tree goes, not its target";
  EXPECT_EQ(remove_path((root_ / "missing" / "deeper").string()), false);
}

}  // namespace
}  // namespace quillmere::offline
