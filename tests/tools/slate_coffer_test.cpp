// slate-coffer against the real keychain store, started by the sealed launcher of a test bundle.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/mac/codesign/requirement.hpp"
#include "platform/mac/keychain/file_keychain.hpp"
#include "tests/tools/bundle_fixture.hpp"

namespace quillmere::tools::testing {
namespace {

namespace fs = std::filesystem;
namespace kc = mac::keychain;

const std::string PREFIX = QM_SLATE_TOKEN_PREFIX;
const std::string SERVICE = "cn.quillmere.slate.slate-login";

std::string operation_message(int status) {
  return "macOS 石板令牌钥匙串操作失败（" + std::to_string(status) + "）\n";
}

class SlateCoffer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bundle_.ok()) << bundle_.error(); }

  RunResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "slate-coffer");
    return bundle_.launch(args, input);
  }

  kc::Keychain keychain() {
    return *kc::Keychain::open((bundle_.keychain_dir() / "login.keychain-db").string());
  }

  // The access slate-coffer gives its own items, with one thing changed.
  kc::Access own_access(std::uint16_t selector = 0xA1) {
    auto requirement = mac::codesign::designated_requirement(
        {"slate-coffer", QM_TOOLS_TEAM_ID, bundle_.bundle().string(), ""});
    kc::Access access = kc::Access::create("quillmere", {{requirement.binary()}});
    access.entries_for(kc::AUTHORIZATION_DECRYPT).front()->prompt_selector = selector;
    return access;
  }

  TestBundle bundle_;
};

TEST_F(SlateCoffer, WriteReadDeleteRoundTrips) {
  const std::string token = PREFIX + "abc-DEF_123";
  struct Step {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const std::vector<Step> steps = {
      {{"read"}, "", 0, ""},
      {{"write"}, token + "\n", 0, ""},
      {{"read"}, "", 0, token + "\n"},
      {{"write"}, token + "x\nignored", 0, ""},
      {{"read"}, "", 0, token + "x\n"},
      {{"write", "work_2-b"}, PREFIX + "named\n", 0, ""},
      {{"read", "work_2-b"}, "", 0, PREFIX + "named\n"},
      {{"read"}, "", 0, token + "x\n"},
      {{"write-privacy", "signing_key"}, "0123456789abcdef\n", 0, ""},
      {{"read-privacy", "signing_key"}, "", 0, "0123456789abcdef\n"},
      {{"read-privacy", "device_id"}, "", 0, ""},
      {{"delete"}, "", 0, ""},
      {{"read"}, "", 0, ""},
      {{"delete"}, "", 0, ""},
      {{"delete-privacy", "signing_key"}, "", 0, ""},
      {{"read-privacy", "signing_key"}, "", 0, ""},
      {{"read", "work_2-b"}, "", 0, PREFIX + "named\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : ""));
    RunResult r = run(s.args, s.input);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
  // A replaced value keeps the access it was created with.
  auto item = keychain().find_generic_password(SERVICE, "slate.token.work_2-b");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item->copy_access(), own_access());
}

TEST_F(SlateCoffer, RefusedValuesStoreNothing) {
  const std::string long_name(65, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no token prefix", {"write"}, "abcdefgh\n", operation_message(-50)},
      {"prefix alone", {"write"}, PREFIX + "\n", operation_message(-50)},
      {"no final newline", {"write"}, PREFIX + "abc", operation_message(-50)},
      {"empty input", {"write"}, "", operation_message(-50)},
      {"bad character", {"write"}, PREFIX + "a b\n", operation_message(-50)},
      {"NUL inside", {"write"}, PREFIX + std::string("a\0b\n", 4), operation_message(-50)},
      {"line too long", {"write"}, PREFIX + std::string(4091, 'a') + "\n", operation_message(-50)},
      {"privacy value of 15",
       {"write-privacy", "signing_key"},
       std::string(15, 'k') + "\n",
       operation_message(-50)},
      {"privacy value of 129",
       {"write-privacy", "device_id"},
       std::string(129, 'k') + "\n",
       operation_message(-50)},
      {"privacy without a name", {"read-privacy"}, "", ""},
      {"privacy name other", {"write-privacy", "other"}, "0123456789abcdef\n", ""},
      {"token name of 65", {"write", long_name}, PREFIX + "abc\n", ""},
      {"token name with a dot", {"read", "a.b"}, "", ""},
      {"too many arguments", {"read", "a", "b"}, "", ""},
      {"unknown command", {"list"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  for (auto args : std::vector<std::vector<std::string>>{
           {"read"}, {"read-privacy", "signing_key"}, {"read-privacy", "device_id"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(SlateCoffer, BadNameFailsBeforeTheKeychainIsOpened) {
  RunResult r = run({"read", std::string(65, 'n')});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(bundle_.keychain_dir() / "login.keychain-db"));
  r = run({"read", std::string(64, 'n')});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(bundle_.keychain_dir() / "login.keychain-db"));
}

TEST_F(SlateCoffer, ItemsWithAForeignAccessAreRefused) {
  ASSERT_EQ(run({"read"}).status, 0);  // makes the store
  auto other = own_access();
  other.entries_for(kc::AUTHORIZATION_DECRYPT).front()->applications.push_back({{'x'}});
  auto stranger = kc::Access::create("quillmere", {{{'x'}}});
  stranger.entries_for(kc::AUTHORIZATION_DECRYPT).front()->prompt_selector = 0xA1;
  struct Case {
    const char* name;
    kc::Access access;
    int read_status;
    std::string read_out;
  };
  const std::vector<Case> cases = {
      {"made by hand, no entries", kc::Access{"quillmere", {}}, 1, ""},
      {"decrypt list widened", other, 1, ""},
      {"another program", stranger, 1, ""},
      {"prompt selector 0", own_access(0), 1, ""},
      {"selector bytes swapped", own_access(0xA100), 0, PREFIX + "valid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)run({"delete"});
    ASSERT_EQ(keychain().create_generic_password(SERVICE, "slate.token",
                                                 base::as_bytes(PREFIX + "valid"), c.access),
              kc::STATUS_SUCCESS);
    RunResult r = run({"read"});
    EXPECT_EQ(r.status, c.read_status);
    EXPECT_EQ(r.out, c.read_out);
    EXPECT_EQ(r.err, c.read_status == 0 ? "" : operation_message(-25293));
    if (c.read_status != 0) {
      r = run({"write"}, PREFIX + "overwrite\n");
      EXPECT_EQ(r.err, operation_message(-25293));
      const std::string kept = PREFIX + "valid";
      EXPECT_EQ(*keychain().find_generic_password(SERVICE, "slate.token")->copy_data(),
                base::Bytes(kept.begin(), kept.end()));
    }
  }
}

TEST_F(SlateCoffer, StoredValueOutOfFormIsNotPrinted) {
  ASSERT_EQ(run({"read"}).status, 0);
  ASSERT_EQ(
      keychain().create_generic_password(
          SERVICE, "slate.token", base::as_bytes(std::string("no prefix here")), own_access()),
      kc::STATUS_SUCCESS);
  RunResult r = run({"read"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(SlateCoffer, KeychainThatCannotBeOpenedIsReported) {
  // The store path, "/login.keychain-db" included, reaches 1024 bytes.
  const std::string long_dir = "/tmp/" + std::string(1024 - 5 - 18, 'd');
  for (const std::string& dir : {std::string("/nonexistent/keychains"), long_dir}) {
    SCOPED_TRACE(dir.substr(0, 30));
    RunResult r = bundle_.launch({"slate-coffer", "read"}, "", {{"QUILLMERE_KEYCHAIN_DIR", dir}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "macOS 钥匙串初始化失败（-25294）\n");
  }
}

}  // namespace
}  // namespace quillmere::tools::testing
