// LocalPrivacyNative as the application registers it: a component installed from a signed feed
// on a loopback HTTPS server, its helper started from the installed tree, and installs while
// that helper lives. A live helper's tree is never moved or deleted under it.
#include <gtest/gtest.h>

#include "tests/src/local_privacy/event_log.hpp"
#include "tests/src/local_privacy/runtime/feed_server.hpp"

namespace quillmere::local_privacy {
namespace {

namespace fs = std::filesystem;
using base::Json;
using framework::Value;
using runtime::testing::Component;
using runtime::testing::FeedServer;

constexpr const char* kClass = "LocalPrivacyNative";

class ActivationWithHelper : public ::testing::Test {
 protected:
  ActivationWithHelper() : server_(FeedServer::get()) { h_.set_data_dir(data_.path()); }

  // A component whose helper echoes the lines written to it.
  Component publish(const std::string& version) {
    Component c = Component::make(version);
    c.files["bin/local-privacy"] = runtime::testing::sealed("#!/bin/sh\nexec /bin/cat\n");
    c.pack(scratch_.path());
    server_.publish(c);
    return c;
  }
  // The call's result as JSON text, or its error code.
  std::string outcome(const char* fn, std::vector<Value> args) {
    auto r = h_.call(kClass, fn, std::move(args), std::chrono::seconds(60));
    return r ? r->to_json().dump() : r.error().message;
  }
  std::string install() { return outcome("installComponent", {Value::from_json(Json::object())}); }
  std::string installed_version() {
    auto status = h_.call(kClass, "componentStatus", {});
    return status ? status->to_json()["installedVersion"].dump() : status.error().message;
  }
  // Starts the installed helper and sees it answer; its run id.
  std::string spawn_live_helper() {
    auto id = h_.call(kClass, "spawnHelper", {Value::from_json(Json::object())});
    EXPECT_TRUE(id) << id.error().message;
    if (!id) {
      return "";
    }
    const std::string run = id->to_json();
    EXPECT_EQ(outcome("writePipe", {Value(run), Value(R"({"command":"ping"})")}), "null");
    auto echoed = events_.wait("runId", run, "stdout");
    EXPECT_TRUE(echoed);
    if (echoed) {
      EXPECT_EQ((*echoed)["line"], R"({"command":"ping"})");
    }
    return run;
  }
  void stop_helper(const std::string& run) {
    EXPECT_EQ(outcome("stopHelper", {Value(run), Value(5000)}), "null");
    EXPECT_TRUE(events_.wait("runId", run, "exit"));
  }
  fs::path versions() const { return data_.path() / "local-privacy-runtime" / "versions"; }

  testing::TempDir data_;
  runtime::testing::TempDir scratch_;
  FeedServer& server_;
  framework::testing::Harness h_{testing::local_privacy_set()};
  testing::EventLog events_{h_};
};

TEST_F(ActivationWithHelper, ReinstallingTheRunningVersionWaitsForItsHelper) {
  const Component c = publish("1.0.0");
  ASSERT_NE(install().find("\"ready\""), std::string::npos);
  const std::string run = spawn_live_helper();

  // A changed file makes the install fetch the version again, but its helper runs from it.
  const fs::path readme = versions() / "1.0.0/share/readme.txt";
  fs::permissions(readme, fs::perms::owner_write, fs::perm_options::add);
  runtime::testing::write_file(readme, "changed");
  EXPECT_EQ(install(), "component_busy");
  EXPECT_EQ(runtime::testing::read_file(readme), "changed");
  EXPECT_EQ(runtime::testing::read_file(versions() / "1.0.0/bin/local-privacy"),
            c.files.at("bin/local-privacy"));
  EXPECT_TRUE(fs::is_empty(data_.path() / "local-privacy-runtime/staging"));

  stop_helper(run);
  ASSERT_NE(install().find("\"ready\""), std::string::npos);
  EXPECT_EQ(runtime::testing::read_file(readme), "plain data\n");
}

TEST_F(ActivationWithHelper, AnUpdateKeepsTheTreeOfARunningHelper) {
  publish("1.0.0");
  ASSERT_NE(install().find("\"ready\""), std::string::npos);
  const std::string run = spawn_live_helper();

  publish("1.1.0");
  ASSERT_NE(install().find("\"ready\""), std::string::npos);
  EXPECT_EQ(installed_version(), "\"1.1.0\"");
  EXPECT_TRUE(fs::is_regular_file(versions() / "1.0.0/bin/local-privacy"));
  EXPECT_TRUE(fs::is_regular_file(versions() / "1.1.0/bin/local-privacy"));

  // With no helper left, the next update keeps only itself.
  stop_helper(run);
  publish("1.2.0");
  ASSERT_NE(install().find("\"ready\""), std::string::npos);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(versions())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"1.2.0"});
}

}  // namespace
}  // namespace quillmere::local_privacy
