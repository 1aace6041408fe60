#include "platform/mac/keychain/store_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/mac/keychain/item_store.hpp"
#include "tests/platform/mac/keychain/keychain_sandbox.hpp"

namespace mac::keychain {
namespace {

TEST(StoreLock, ExcludesASecondHolderUntilReleased) {
  testing::KeychainSandbox sandbox;
  auto store = ItemStore::for_user();
  ASSERT_TRUE(store);
  auto first = std::make_optional(StoreLock::acquire(*store));
  ASSERT_TRUE(first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat((store->directory() + "/" + KEYCHAIN_LOCK_FILE_NAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Each holder opens the file anew, as another process does, so a second one waits.
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    auto lock = StoreLock::acquire(*store);
    EXPECT_TRUE(lock.has_value());
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_held) << "the second holder got the lock while the first held it";
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
}

TEST(StoreLock, RefusesALinkedLockFile) {
  testing::KeychainSandbox sandbox;
  auto store = ItemStore::for_user();
  ASSERT_TRUE(store);
  std::filesystem::create_directories(store->directory());
  const std::string target = sandbox.root() + "/elsewhere";
  std::filesystem::create_symlink(target, store->directory() + "/" + KEYCHAIN_LOCK_FILE_NAME);
  auto lock = StoreLock::acquire(*store);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), STATUS_INVALID_KEYCHAIN);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace mac::keychain
