// LocalPrivacyNative's own checks and its component and storage functions in a real run.
#include <gtest/gtest.h>

#include "tests/src/local_privacy/event_log.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using framework::Value;

class LocalPrivacyClass : public ::testing::Test {
 protected:
  std::string outcome(const std::string& fn, std::vector<Value> args = {}) {
    auto r = h_.call("LocalPrivacyNative", fn, std::move(args), std::chrono::seconds(20));
    return r ? "ok:" + r->to_json().dump() : r.error().message;
  }

  testing::TempDir tmp_;
  framework::testing::Harness h_{testing::local_privacy_set()};
};

TEST_F(LocalPrivacyClass, TableOrder) {
  EXPECT_EQ(h_.import("quillmere-native", "LocalPrivacyNative"),
            (std::vector<std::string>{
                "signEnvelope", "onEvent", "storage", "componentStatus", "checkComponentUpdate",
                "installComponent", "cancelComponentInstall", "spawnHelper", "writePipe",
                "stopHelper", "udsRequest", "udsSubscribe", "udsUnsubscribe", "udsCloseAll"}));
}

TEST_F(LocalPrivacyClass, DataDirectoryAndRequestChecks) {
  h_.set_data_dir(std::nullopt);
  Json vault = {{"section", "vault"}};
  for (const char* fn : {"storage", "spawnHelper"}) {
    SCOPED_TRACE(fn);
    EXPECT_EQ(outcome(fn, {Value::from_json(vault)}), "no_storage");
  }
  EXPECT_EQ(outcome("componentStatus"), "no_storage");
  EXPECT_EQ(outcome("installComponent", {Value::from_json(Json::object())}), "no_storage");
  EXPECT_EQ(outcome("checkComponentUpdate", {Value::from_json({{"force", true}})}),
            "invalid_request");
  EXPECT_EQ(outcome("installComponent", {Value::from_json(Json::array())}), "invalid_request");
  EXPECT_EQ(outcome("cancelComponentInstall"), "ok:null");
  EXPECT_EQ(outcome("udsUnsubscribe", {Value("never")}), "ok:null");
}

TEST_F(LocalPrivacyClass, StorageAndStatusWithADataDirectory) {
  h_.set_data_dir(tmp_.path());
  EXPECT_EQ(outcome("storage", {Value::from_json({{"section", "vault"}, {"value", "v"}})}),
            "ok:\"\"");
  EXPECT_EQ(outcome("storage", {Value::from_json({{"section", "vault"}})}), "ok:\"v\"");
  EXPECT_EQ(outcome("storage", {Value::from_json({{"section", "meta"}})}), "invalid_scope");
  auto status = h_.call("LocalPrivacyNative", "componentStatus", {});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->to_json()["state"], "not_installed");
  EXPECT_EQ(status->to_json()["bundled"], false);
}

}  // namespace
}  // namespace quillmere::local_privacy
