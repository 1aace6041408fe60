#include "platform/mac/keychain/file_keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/mac/keychain/attributes.hpp"
#include "platform/mac/keychain/item_store.hpp"
#include "tests/platform/mac/keychain/keychain_sandbox.hpp"

namespace mac::keychain {
namespace {

const TrustedApplication SELF{{0xfa, 0xde, 0x0c, 0x00, 0x01}};
const TrustedApplication OTHER{{0xfa, 0xde, 0x0c, 0x00, 0x02}};

base::ByteView bytes(std::string_view text) {
  return base::as_bytes(text);
}

class FileKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(sandbox_.store_dir().c_str(), 0700), 0);
    auto opened = Keychain::open(sandbox_.store_dir() + "/" + KEYCHAIN_FILE_NAME);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    keychain_.emplace(std::move(*opened));
  }

  // An access as the helper programs make it: one decrypt entry naming only SELF.
  static Access own_access() {
    Access access = Access::create("quillmere", {SELF});
    access.entries_for(AUTHORIZATION_DECRYPT).front()->prompt_selector = 0xA1;
    return access;
  }

  testing::KeychainSandbox sandbox_;
  std::optional<Keychain> keychain_;
};

TEST_F(FileKeychainTest, ItemsKeepTheirAccess) {
  Access access = own_access();
  access.entries.push_back(AclEntry{"change_acl", {SELF, OTHER}, "owner", 0});
  ASSERT_EQ(keychain_->create_generic_password("svc", "acct", bytes("secret"), access),
            STATUS_SUCCESS);
  EXPECT_EQ(keychain_->create_generic_password("svc", "acct", bytes("x"), access),
            STATUS_DUPLICATE_ITEM);

  auto item = keychain_->find_generic_password("svc", "acct");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->copy_access(), access);
  EXPECT_EQ(item->copy_data(), (base::Bytes{'s', 'e', 'c', 'r', 'e', 't'}));

  ASSERT_EQ(item->modify_data(bytes("")), STATUS_SUCCESS);
  EXPECT_EQ(item->copy_data(), base::Bytes{});
  EXPECT_EQ(item->copy_access(), access) << "a data change keeps the access";
}

TEST_F(FileKeychainTest, BothCallShapesShareTheStore) {
  auto add = cf::dictionary_create({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
                                    {SEC_ATTR_SERVICE, cf::String{"svc"}},
                                    {SEC_ATTR_ACCOUNT, cf::String{"by-hand"}},
                                    {SEC_VALUE_DATA, cf::Data{{'h'}}}});
  ASSERT_EQ(item_add(*add, nullptr), STATUS_SUCCESS);
  auto item = keychain_->find_generic_password("svc", "by-hand");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->copy_data(), base::Bytes{'h'});
  const auto access = item->copy_access();
  ASSERT_TRUE(access.has_value());
  EXPECT_TRUE(access->entries.empty()) << "items of the item calls trust nobody by name";
  EXPECT_EQ(keychain_->create_generic_password("svc", "by-hand", bytes("x"), own_access()),
            STATUS_DUPLICATE_ITEM);
}

TEST_F(FileKeychainTest, DeletedItemsLeaveStaleReferences) {
  ASSERT_EQ(keychain_->create_generic_password("svc", "a", bytes("1"), own_access()),
            STATUS_SUCCESS);
  auto item = keychain_->find_generic_password("svc", "a");
  ASSERT_TRUE(item.has_value());
  ASSERT_EQ(item->remove(), STATUS_SUCCESS);
  EXPECT_EQ(item->remove(), STATUS_INVALID_ITEM_REF);
  EXPECT_EQ(item->copy_data().error(), STATUS_INVALID_ITEM_REF);
  EXPECT_EQ(item->copy_access().error(), STATUS_INVALID_ITEM_REF);
  EXPECT_EQ(item->modify_data(bytes("2")), STATUS_INVALID_ITEM_REF);
  EXPECT_EQ(keychain_->find_generic_password("svc", "a").error(), STATUS_ITEM_NOT_FOUND);
  // The access rows went with the item: a new item of the same name starts clean.
  ASSERT_EQ(keychain_->create_generic_password("svc", "a", bytes("3"), Access{"bare", {}}),
            STATUS_SUCCESS);
  EXPECT_EQ(keychain_->find_generic_password("svc", "a")->copy_access(), (Access{"bare", {}}));
}

TEST_F(FileKeychainTest, OpeningChecksThePath) {
  EXPECT_EQ(Keychain::open(sandbox_.root() + "/missing/login.keychain-db").error(),
            STATUS_NO_SUCH_KEYCHAIN);
  EXPECT_EQ(Keychain::open("relative/login.keychain-db").error(), STATUS_NO_SUCH_KEYCHAIN);
  const std::string link = sandbox_.root() + "/link";
  std::filesystem::create_directory_symlink(sandbox_.store_dir(), link);
  EXPECT_EQ(Keychain::open(link + "/login.keychain-db").error(), STATUS_INVALID_KEYCHAIN);
}

TEST_F(FileKeychainTest, LockedKeychainRefusesData) {
  ASSERT_EQ(keychain_->create_generic_password("svc", "a", bytes("1"), own_access()),
            STATUS_SUCCESS);
  auto item = keychain_->find_generic_password("svc", "a");
  testing::set_locked(true);
  EXPECT_EQ(item->copy_data().error(), STATUS_INTERACTION_NOT_ALLOWED);
  EXPECT_EQ(item->modify_data(bytes("2")), STATUS_INTERACTION_NOT_ALLOWED);
  EXPECT_EQ(keychain_->find_generic_password("svc", "a").error(), STATUS_INTERACTION_NOT_ALLOWED);
  testing::set_locked(false);
  EXPECT_EQ(item->copy_data(), base::Bytes{'1'});
}

}  // namespace
}  // namespace mac::keychain
