#include <gtest/gtest.h>

#include <memory>

#include "platform/mac/keychain/attributes.hpp"
#include "platform/mac/keychain/item_store.hpp"
#include "src/private_link/store/keychain_vault.hpp"
#include "src/private_link/store/memory_vault.hpp"
#include "tests/platform/mac/keychain/keychain_sandbox.hpp"
#include "tests/src/private_link/store/store_fixtures.hpp"

namespace quillmere::private_link {
namespace {

namespace kc = mac::keychain;
namespace cf = mac::cf;

struct MemoryBackend {
  static std::shared_ptr<VaultBackend> make() { return std::make_shared<MemoryVault>(); }
  static constexpr std::string_view NAME = "memory-test-vault";
};

struct KeychainBackend {
  static std::shared_ptr<VaultBackend> make() {
    return std::make_shared<AppleKeychainVault>(std::string(PRIVATE_LINK_KEYCHAIN_SERVICE));
  }
  static constexpr std::string_view NAME = "macos-keychain";
};

template <class Backend>
class VaultContract : public ::testing::Test {
 protected:
  kc::testing::KeychainSandbox sandbox_;
  std::shared_ptr<VaultBackend> vault_ = Backend::make();
};

using Backends = ::testing::Types<MemoryBackend, KeychainBackend>;
TYPED_TEST_SUITE(VaultContract, Backends);

TYPED_TEST(VaultContract, MissingItemsReadAsNothingAndDeleteQuietly) {
  auto item = this->vault_->get("never-written");
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->has_value());
  EXPECT_TRUE(this->vault_->remove("never-written").has_value());
}

TYPED_TEST(VaultContract, SetReplacesAndDeleteRemoves) {
  testing::put_item(*this->vault_, "a", "first");
  testing::put_item(*this->vault_, "a", "second");
  testing::put_item(*this->vault_, "b", "other");
  EXPECT_EQ(testing::item_text(*this->vault_, "a"), "second");
  ASSERT_TRUE(this->vault_->remove("a").has_value());
  EXPECT_EQ(testing::item_text(*this->vault_, "a"), std::nullopt);
  EXPECT_EQ(testing::item_text(*this->vault_, "b"), "other");
}

TYPED_TEST(VaultContract, EmptyItemIsNotAMissingOne) {
  testing::put_item(*this->vault_, "empty", "");
  auto item = this->vault_->get("empty");
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->has_value());
  EXPECT_TRUE((*item)->empty());
}

TYPED_TEST(VaultContract, NamesItself) {
  EXPECT_EQ(this->vault_->backend_name(), TypeParam::NAME);
}

TEST(MemoryVaultTest, EachVaultHasItsOwnLockKeyAndItems) {
  MemoryVault a;
  MemoryVault b;
  EXPECT_NE(a.lock_key(), b.lock_key());
  for (const MemoryVault* v : {&a, &b}) {
    ASSERT_EQ(v->lock_key().substr(0, 4), "mem:");
    EXPECT_TRUE(base::is_valid_uuid_v4(v->lock_key().substr(4)));
    EXPECT_EQ(v->lock_key().substr(4),
              base::format_uuid(*base::parse_uuid(v->lock_key().substr(4))))
        << "lower case";
  }
  testing::put_item(a, "x", "in a");
  EXPECT_EQ(testing::item_text(b, "x"), std::nullopt);
}

class KeychainVaultTest : public ::testing::Test {
 protected:
  // The item as the keychain holds it, filtered by accessibility when given.
  std::optional<std::string> keychain_item(std::string_view account,
                                           const cf::String* accessible = nullptr) {
    std::vector<cf::Dictionary::Pair> pairs = {
        {kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD},
        {kc::SEC_ATTR_SERVICE, cf::String{std::string(PRIVATE_LINK_KEYCHAIN_SERVICE)}},
        {kc::SEC_ATTR_ACCOUNT, cf::String{std::string(account)}},
        {kc::SEC_RETURN_DATA, cf::BOOLEAN_TRUE}};
    if (accessible != nullptr) {
      pairs.emplace_back(kc::SEC_ATTR_ACCESSIBLE, *accessible);
    }
    std::optional<cf::Value> result;
    if (kc::item_copy_matching(*cf::dictionary_create(pairs), &result) != kc::STATUS_SUCCESS) {
      return std::nullopt;
    }
    const auto& bytes = std::get<cf::Data>(*result).bytes;
    return std::string(bytes.begin(), bytes.end());
  }

  kc::testing::KeychainSandbox sandbox_;
  AppleKeychainVault vault_{std::string(PRIVATE_LINK_KEYCHAIN_SERVICE)};
};

TEST_F(KeychainVaultTest, ItemsAreGenericPasswordsOfTheService) {
  testing::put_item(vault_, "device-identities-v2", "{}");
  EXPECT_EQ(keychain_item("device-identities-v2",
                          &kc::SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY),
            "{}");
  AppleKeychainVault other_service("cn.quillmere.other");
  EXPECT_EQ(testing::item_text(other_service, "device-identities-v2"), std::nullopt);
  EXPECT_EQ(other_service.lock_key(), "apple-keychain");
  EXPECT_EQ(vault_.lock_key(), "apple-keychain");
}

TEST_F(KeychainVaultTest, UpdateAlsoSetsTheAccessibility) {
  auto add = cf::dictionary_create(
      {{kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD},
       {kc::SEC_ATTR_SERVICE, cf::String{std::string(PRIVATE_LINK_KEYCHAIN_SERVICE)}},
       {kc::SEC_ATTR_ACCOUNT, cf::String{"old"}},
       {kc::SEC_ATTR_ACCESSIBLE, kc::SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED},
       {kc::SEC_VALUE_DATA, cf::Data{{'1'}}}});
  ASSERT_EQ(kc::item_add(*add, nullptr), kc::STATUS_SUCCESS);
  testing::put_item(vault_, "old", "2");
  EXPECT_EQ(keychain_item("old", &kc::SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY),
            "2");
  EXPECT_EQ(keychain_item("old", &kc::SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED), std::nullopt);
}

TEST_F(KeychainVaultTest, StatusesBecomeErrorCodes) {
  using Op = kc::testing::Operation;
  testing::put_item(vault_, "present", "x");
  struct Case {
    const char* name;
    Op op;
    kc::OSStatus status;
    std::function<base::Status()> call;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"read", Op::copy_matching, -25308, [&] { return vault_.get("present").map([](auto&&) {}); },
       "keychain_read_failed:-25308"},
      {"write", Op::add, -61, [&] { return vault_.set("absent", {}); },
       "keychain_write_failed:-61"},
      {"update", Op::update, -25293, [&] { return vault_.set("present", {}); },
       "keychain_update_failed:-25293"},
      {"delete", Op::remove, -25308, [&] { return vault_.remove("present"); },
       "keychain_delete_failed:-25308"},
      {"not found reads as nothing", Op::copy_matching, kc::STATUS_ITEM_NOT_FOUND,
       [&] { return vault_.get("present").map([](auto&& item) { EXPECT_FALSE(item); }); }, ""},
      {"not found deletes quietly", Op::remove, kc::STATUS_ITEM_NOT_FOUND,
       [&] { return vault_.remove("present"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::testing::force_status(c.op, c.status);
    const auto result = c.call();
    kc::testing::reset();
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.code);
    }
  }
  // A locked keychain never prompts: the read fails.
  kc::testing::set_locked(true);
  EXPECT_EQ(vault_.get("present").error().code, "keychain_read_failed:-25308");
  EXPECT_EQ(vault_.set("present", {}).error().code, "keychain_write_failed:-25308");
}

TEST_F(KeychainVaultTest, ConversionFailures) {
  // Texts that are not UTF-8 cannot become strings.
  EXPECT_EQ(vault_.get("\xff").error().code, "keychain_cfstring_failed");
  EXPECT_EQ(vault_.set("\xff", {}).error().code, "keychain_cfstring_failed");
  EXPECT_EQ(vault_.remove("\xff").error().code, "keychain_cfstring_failed");
  AppleKeychainVault bad_service("\xc3(");
  EXPECT_EQ(bad_service.get("a").error().code, "keychain_cfstring_failed");

  cf::testing::fail_next(cf::testing::Kind::data);
  EXPECT_EQ(vault_.set("a", {}).error().code, "keychain_cfdata_failed");
  for (int n = 0; n < 2; ++n) {
    cf::testing::fail_next(cf::testing::Kind::dictionary);
    EXPECT_EQ(n == 0 ? vault_.get("a").error().code : vault_.remove("a").error().code,
              "keychain_cfdict_failed");
  }
  // Two to six pairs only.
  EXPECT_FALSE(cf_dict({{kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD}}).has_value());
  EXPECT_TRUE(cf_dict({{kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD},
                       {kc::SEC_ATTR_ACCOUNT, cf::String{"a"}}})
                  .has_value());
}

TEST_F(KeychainVaultTest, PlatformVaultIsTheKeychain) {
  auto vault = platform_vault(std::nullopt);
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ((*vault)->backend_name(), "macos-keychain");
  EXPECT_EQ((*vault)->lock_key(), "apple-keychain");
  testing::put_item(**vault, "trusted-peers-v1", "t");
  EXPECT_EQ(testing::item_text(vault_, "trusted-peers-v1"), "t");
}

}  // namespace
}  // namespace quillmere::private_link
