#include "platform/mac/keychain/item_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/mac/keychain/attributes.hpp"
#include "tests/platform/mac/keychain/keychain_sandbox.hpp"

namespace mac::keychain {
namespace {

using cf::Dictionary;

Dictionary dict(std::vector<Dictionary::Pair> pairs) {
  auto d = cf::dictionary_create(std::move(pairs));
  EXPECT_TRUE(d.has_value());
  return d.value_or(Dictionary{});
}

cf::String str(std::string text) {
  return cf::String{std::move(text)};
}

cf::Data data(std::string_view text) {
  const auto bytes = base::as_bytes(text);
  return cf::Data{base::Bytes(bytes.begin(), bytes.end())};
}

Dictionary key_query(const std::string& account) {
  return dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
               {SEC_ATTR_SERVICE, str("svc")},
               {SEC_ATTR_ACCOUNT, str(account)}});
}

Dictionary read_query(const std::string& account) {
  return dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
               {SEC_ATTR_SERVICE, str("svc")},
               {SEC_ATTR_ACCOUNT, str(account)},
               {SEC_RETURN_DATA, cf::BOOLEAN_TRUE},
               {SEC_MATCH_LIMIT, SEC_MATCH_LIMIT_ONE},
               {SEC_USE_AUTHENTICATION_UI, SEC_USE_AUTHENTICATION_UI_FAIL}});
}

Dictionary add_attributes(const std::string& account, std::string_view bytes) {
  return dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
               {SEC_ATTR_SERVICE, str("svc")},
               {SEC_ATTR_ACCOUNT, str(account)},
               {SEC_ATTR_ACCESSIBLE, SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY},
               {SEC_VALUE_DATA, data(bytes)}});
}

// The data of the item, or the failing status.
tl::expected<std::string, OSStatus> read(const std::string& account) {
  std::optional<cf::Value> result;
  const OSStatus s = item_copy_matching(read_query(account), &result);
  if (s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  const auto& bytes = std::get<cf::Data>(*result).bytes;
  return std::string(bytes.begin(), bytes.end());
}

class ItemStoreTest : public ::testing::Test {
 protected:
  testing::KeychainSandbox sandbox_;
};

TEST_F(ItemStoreTest, AddReadUpdateDelete) {
  EXPECT_EQ(read("a").error(), STATUS_ITEM_NOT_FOUND);
  ASSERT_EQ(item_add(add_attributes("a", "one"), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(read("a").value(), "one");
  EXPECT_EQ(item_add(add_attributes("a", "two"), nullptr), STATUS_DUPLICATE_ITEM);
  EXPECT_EQ(read("a").value(), "one");

  ASSERT_EQ(item_update(key_query("a"), dict({{SEC_VALUE_DATA, data("two")}})), STATUS_SUCCESS);
  EXPECT_EQ(read("a").value(), "two");
  EXPECT_EQ(item_update(key_query("b"), dict({{SEC_VALUE_DATA, data("x")}})),
            STATUS_ITEM_NOT_FOUND);

  ASSERT_EQ(item_delete(key_query("a")), STATUS_SUCCESS);
  EXPECT_EQ(read("a").error(), STATUS_ITEM_NOT_FOUND);
  EXPECT_EQ(item_delete(key_query("a")), STATUS_ITEM_NOT_FOUND);
}

TEST_F(ItemStoreTest, ItemsAreKeyedByServiceAndAccountByteForByte) {
  ASSERT_EQ(item_add(add_attributes("acct", "lower"), nullptr), STATUS_SUCCESS);
  ASSERT_EQ(item_add(add_attributes("ACCT", "upper"), nullptr), STATUS_SUCCESS);
  auto other_service = dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
                             {SEC_ATTR_SERVICE, str("svc2")},
                             {SEC_ATTR_ACCOUNT, str("acct")},
                             {SEC_VALUE_DATA, data("other")}});
  ASSERT_EQ(item_add(other_service, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(read("acct").value(), "lower");
  EXPECT_EQ(read("ACCT").value(), "upper");
}

TEST_F(ItemStoreTest, EmptyDataIsAnItem) {
  ASSERT_EQ(item_add(add_attributes("empty", ""), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(read("empty").value(), "");
}

TEST_F(ItemStoreTest, AccessibilityIsAFilterAndCanBeUpdated) {
  auto plain = dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
                     {SEC_ATTR_SERVICE, str("svc")},
                     {SEC_ATTR_ACCOUNT, str("a")},
                     {SEC_VALUE_DATA, data("v")}});
  ASSERT_EQ(item_add(plain, nullptr), STATUS_SUCCESS);
  auto by_class = [](const cf::String& accessible) {
    return dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD},
                 {SEC_ATTR_ACCOUNT, str("a")},
                 {SEC_ATTR_ACCESSIBLE, accessible}});
  };
  std::optional<cf::Value> none;
  EXPECT_EQ(item_copy_matching(by_class(SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED), &none), STATUS_SUCCESS);
  const auto after_first = SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY;
  EXPECT_EQ(item_copy_matching(by_class(after_first), &none), STATUS_ITEM_NOT_FOUND);
  ASSERT_EQ(item_update(key_query("a"), dict({{SEC_ATTR_ACCESSIBLE, after_first}})),
            STATUS_SUCCESS);
  EXPECT_EQ(item_copy_matching(by_class(after_first), &none), STATUS_SUCCESS);
  EXPECT_FALSE(none.has_value()) << "no data was asked for";
  EXPECT_EQ(read("a").value(), "v");
}

TEST_F(ItemStoreTest, UpdateToAnExistingKeyIsADuplicate) {
  ASSERT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_SUCCESS);
  ASSERT_EQ(item_add(add_attributes("b", "2"), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(item_update(key_query("a"), dict({{SEC_ATTR_ACCOUNT, str("b")}})),
            STATUS_DUPLICATE_ITEM);
  EXPECT_EQ(read("a").value(), "1");
  EXPECT_EQ(read("b").value(), "2");
}

TEST_F(ItemStoreTest, BadParametersAreRefused) {
  struct Case {
    const char* name;
    Dictionary query;
  };
  const std::vector<Case> cases = {
      {"no class", dict({{SEC_ATTR_SERVICE, str("svc")}, {SEC_ATTR_ACCOUNT, str("a")}})},
      {"unknown class",
       dict({{SEC_CLASS, str("internet-password")}, {SEC_ATTR_ACCOUNT, str("a")}})},
      {"unknown key", dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD}, {str("label"), str("x")}})},
      {"service not a string",
       dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD}, {SEC_ATTR_SERVICE, data("svc")}})},
      {"unknown match limit",
       dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD}, {SEC_MATCH_LIMIT, str("all")}})},
      {"unknown accessibility",
       dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD}, {SEC_ATTR_ACCESSIBLE, str("always")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<cf::Value> result;
    EXPECT_EQ(item_copy_matching(c.query, &result), STATUS_PARAM);
    EXPECT_EQ(item_delete(c.query), STATUS_PARAM);
  }
  // The class may not be changed, nor data asked back from an add.
  ASSERT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(item_update(key_query("a"), dict({{SEC_CLASS, SEC_CLASS_GENERIC_PASSWORD}})),
            STATUS_PARAM);
  std::optional<cf::Value> result;
  EXPECT_EQ(item_add(add_attributes("b", "2"), &result), STATUS_PARAM);
  EXPECT_EQ(read("b").error(), STATUS_ITEM_NOT_FOUND);
}

TEST_F(ItemStoreTest, ForcedStatusesAndLockedKeychain) {
  ASSERT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_SUCCESS);
  testing::force_status(testing::Operation::update, -61);
  EXPECT_EQ(item_update(key_query("a"), dict({{SEC_VALUE_DATA, data("2")}})), -61);
  EXPECT_EQ(read("a").value(), "1") << "other operations are not affected";

  testing::set_locked(true);
  EXPECT_EQ(read("a").error(), STATUS_INTERACTION_NOT_ALLOWED);
  EXPECT_EQ(item_add(add_attributes("b", "1"), nullptr), STATUS_INTERACTION_NOT_ALLOWED);
  EXPECT_EQ(item_delete(key_query("a")), STATUS_INTERACTION_NOT_ALLOWED);
  EXPECT_EQ(item_update(key_query("a"), dict({{SEC_VALUE_DATA, data("2")}})), -61)
      << "a forced status wins over the lock";

  testing::reset();
  EXPECT_EQ(read("a").value(), "1");
}

TEST_F(ItemStoreTest, FilesArePrivate) {
  ASSERT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox_.store_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string file = sandbox_.store_dir() + "/" + KEYCHAIN_FILE_NAME;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Widened modes are narrowed again on the next use.
  ASSERT_EQ(::chmod(sandbox_.store_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(read("a").value(), "1");
  ASSERT_EQ(::stat(sandbox_.store_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ItemStoreTest, SymbolicLinksAreRefused) {
  namespace fs = std::filesystem;
  const std::string real = sandbox_.root() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);

  // The store directory itself is a link.
  fs::create_directory_symlink(real, sandbox_.store_dir());
  EXPECT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_INVALID_KEYCHAIN);
  EXPECT_EQ(read("a").error(), STATUS_INVALID_KEYCHAIN);
  EXPECT_FALSE(fs::exists(real + "/" + KEYCHAIN_FILE_NAME));

  // A link on the way to the store directory.
  const std::string via_link = sandbox_.store_dir() + "/inner";
  ASSERT_EQ(::setenv(KEYCHAIN_DIR_ENV, via_link.c_str(), 1), 0);
  EXPECT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_INVALID_KEYCHAIN);
  EXPECT_FALSE(fs::exists(real + "/inner"));

  // The database file is a link.
  const std::string dir = sandbox_.root() + "/plain";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string target = sandbox_.root() + "/target";
  std::ofstream(target) << "";
  fs::create_symlink(target, dir + "/" + KEYCHAIN_FILE_NAME);
  ASSERT_EQ(::setenv(KEYCHAIN_DIR_ENV, dir.c_str(), 1), 0);
  EXPECT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_INVALID_KEYCHAIN);
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(ItemStoreTest, ForeignOwnershipIsRefused) {
  if (::geteuid() != 0) {
    // Without root, a directory owned by someone else is one we did not make: the system's.
    ASSERT_EQ(::setenv(KEYCHAIN_DIR_ENV, "/usr", 1), 0);
    EXPECT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_INVALID_KEYCHAIN);
    return;
  }
  constexpr uid_t NOBODY = 65534;
  ASSERT_EQ(item_add(add_attributes("a", "1"), nullptr), STATUS_SUCCESS);
  const std::string file = sandbox_.store_dir() + "/" + KEYCHAIN_FILE_NAME;
  ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
  EXPECT_EQ(read("a").error(), STATUS_INVALID_KEYCHAIN);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(sandbox_.store_dir().c_str(), NOBODY, NOBODY), 0);
  EXPECT_EQ(read("a").error(), STATUS_INVALID_KEYCHAIN);
  ASSERT_EQ(::chown(sandbox_.store_dir().c_str(), 0, 0), 0);
  EXPECT_EQ(read("a").value(), "1");
}

TEST_F(ItemStoreTest, AFileThatIsNotADatabaseIsAnInvalidKeychain) {
  ASSERT_EQ(::mkdir(sandbox_.store_dir().c_str(), 0700), 0);
  std::ofstream(sandbox_.store_dir() + "/" + KEYCHAIN_FILE_NAME)
      << "this is not an item database, just some bytes that go on for a while......";
  EXPECT_EQ(read("a").error(), STATUS_INVALID_KEYCHAIN);
}

TEST_F(ItemStoreTest, UserStorePath) {
  ASSERT_EQ(::unsetenv(KEYCHAIN_DIR_ENV), 0);
  auto store = ItemStore::for_user();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->directory().ends_with("/Library/Keychains")) << store->directory();
  EXPECT_TRUE(store->file_path().ends_with("/Library/Keychains/login.keychain-db"));

  // The whole path must stay under 1024 bytes.
  const std::string base = sandbox_.root() + "/";
  const std::size_t fits =
      MAX_KEYCHAIN_PATH - 1 - base.size() - 1 - std::strlen(KEYCHAIN_FILE_NAME);
  ASSERT_EQ(::setenv(KEYCHAIN_DIR_ENV, (base + std::string(fits, 'd')).c_str(), 1), 0);
  EXPECT_TRUE(ItemStore::for_user().has_value());
  ASSERT_EQ(::setenv(KEYCHAIN_DIR_ENV, (base + std::string(fits + 1, 'd')).c_str(), 1), 0);
  EXPECT_EQ(ItemStore::for_user().error(), STATUS_NO_SUCH_KEYCHAIN);
  EXPECT_EQ(item_delete(key_query("a")), STATUS_NO_SUCH_KEYCHAIN);
}

// Several processes add the same item at once: exactly one wins, the others see a duplicate.
TEST_F(ItemStoreTest, RacingAddsAcrossProcessesYieldOneItem) {
  constexpr int CHILDREN = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < CHILDREN; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      // Every child blocks here until the parent closes the pipe.
      (void)::read(go[0], &byte, 1);
      const OSStatus s = item_add(add_attributes("race", std::to_string(i)), nullptr);
      ::_exit(s == STATUS_SUCCESS ? 0 : s == STATUS_DUPLICATE_ITEM ? 1 : 2);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int added = 0;
  int duplicates = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    added += WEXITSTATUS(status) == 0;
    duplicates += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(duplicates, CHILDREN - 1);
  EXPECT_TRUE(read("race").has_value());
}

TEST(CfTest, CreationRules) {
  EXPECT_TRUE(cf::string_create_with_bytes("caf\xc3\xa9").has_value());
  EXPECT_FALSE(cf::string_create_with_bytes("\xff").has_value());
  EXPECT_FALSE(cf::dictionary_create(
                   {{cf::String{"k"}, cf::BOOLEAN_TRUE}, {cf::String{"k"}, cf::BOOLEAN_FALSE}})
                   .has_value());
  EXPECT_FALSE(cf::dictionary_create({{cf::BOOLEAN_TRUE, cf::BOOLEAN_TRUE}}).has_value());

  cf::testing::fail_next(cf::testing::Kind::data);
  EXPECT_FALSE(cf::data_create({}).has_value());
  EXPECT_TRUE(cf::data_create({}).has_value()) << "only the next one fails";
}

}  // namespace
}  // namespace mac::keychain
