// SshInstallNative in fake mode: the class answers from fake::SshInstall, which the harness
// scripts through its actions. No process is started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/fake/switch.hpp"
#include "src/registry.hpp"
#include "src/ssh_install/run.hpp"
#include "tests/src/ssh_install/event_log.hpp"

namespace quillmere::ssh_install {
namespace {

using base::Json;
using framework::Value;
using ::testing::UnorderedElementsAre;

constexpr const char* kFake = "quillmere-native/ssh_install";
const std::string kMarker = "__QUILLMERE_SSH_READY_0123456789abcdef__";

Value request(const std::string& id) {
  return Value(Value::Object{
      {"id", Value(id)},
      {"host", Value("h")},
      {"command",
       Value("/usr/local/bin/quillmere-enterprise-install https://a/i/" + std::string(32, 'T'))},
      {"marker", Value(kMarker)}});
}

class SshInstallFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.install(kFake));
    ASSERT_TRUE(fake::enabled());
    ASSERT_TRUE(log_.registered());
  }

  framework::Settled call(const std::string& fn, std::vector<Value> args) {
    return h_.call("SshInstallNative", fn, std::move(args));
  }
  base::Result<Json> act(const std::string& method, std::vector<Json> args = {}) {
    return h_.call_fake(kFake, method, std::move(args));
  }

  framework::testing::Harness h_{{quillmere::native_module_entry()}};
  testing::EventLog log_{h_};
};

TEST_F(SshInstallFake, ScriptedRunThroughTheClass) {
  ASSERT_TRUE(call("start", {request("r1")}));
  EXPECT_EQ(call("start", {request("r1")}).error().message, "already_running");
  EXPECT_EQ(call("start", {Value("r1")}).error().message, "invalid_request");
  EXPECT_EQ(run_count(), 0u);  // nothing real started
  EXPECT_EQ(act("pending"), Json::array({"r1"}));

  EXPECT_EQ(call("submitPassword", {Value("r1"), Value("pw")}).error().message, "not_waiting");
  EXPECT_EQ(call("submitPassword", {Value("r1"), Value("p\nw")}).error().message, "invalid_input");
  ASSERT_EQ(act("passphrase", {"r1"}), Json(nullptr));
  ASSERT_TRUE(call("submitPassword", {Value("r1"), Value("pw")}));
  EXPECT_EQ(call("submitPassword", {Value("r1"), Value("pw")}).error().message, "not_waiting");
  ASSERT_TRUE(act("password", {"r1"}));
  EXPECT_EQ(act("submissions", {"r1"}), Json(1));
  ASSERT_TRUE(act("running", {"r1"}));
  EXPECT_EQ(call("submitPassword", {Value("r1"), Value("pw")}).error().message, "not_waiting");
  ASSERT_TRUE(act("exit", {"r1", 3}));
  EXPECT_EQ(act("pending"), Json::array());

  ASSERT_TRUE(log_.wait("r1", "exit"));
  EXPECT_EQ(
      log_.of("r1"),
      (std::vector<Json>{
          {{"event", "passwordRequired"}, {"id", "r1"}, {"kind", "passphrase"}, {"attempt", 1}},
          {{"event", "passwordRequired"}, {"id", "r1"}, {"kind", "password"}, {"attempt", 2}},
          {{"event", "stdout"}, {"id", "r1"}, {"line", kMarker}},
          {{"event", "exit"}, {"id", "r1"}, {"code", 3}}}));
}

TEST_F(SshInstallFake, ExitCodes) {
  struct Case {
    const char* id;
    std::vector<Json> args;
    Json code;
  };
  const Case cases[] = {
      {"e-neg", {"e-neg", -1}, -1},
      {"e-frac", {"e-frac", 2.5}, 0},
      {"e-none", {"e-none"}, 0},
      {"e-text", {"e-text", "7"}, 0},
      {"e-big", {"e-big", 9223372036854775807LL}, 9223372036854775807LL},
      {"e-over", {"e-over", 9223372036854775808ULL}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(call("start", {request(c.id)}));
    ASSERT_TRUE(act("exit", c.args));
    auto exit = log_.wait(c.id, "exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["code"], c.code);
  }
}

TEST_F(SshInstallFake, CancelAndCancelAll) {
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    ASSERT_TRUE(call("start", {request(id)}));
  }
  EXPECT_EQ(call("cancel", {Value("c1"), Value("user_stop")}), Value(true));
  EXPECT_EQ(call("cancel", {Value("c1"), Value("user_stop")}), Value(false));
  EXPECT_EQ(call("cancel", {Value("c2"), Value("silent")}), Value(true));
  EXPECT_EQ(call("cancel", {Value("c3"), Value("later")}).error().message, "invalid_request");
  EXPECT_THAT(act("pending").value(), UnorderedElementsAre("c3", "c4"));
  EXPECT_EQ(call("cancelAll", {}), Value());
  EXPECT_EQ(act("pending"), Json::array());

  // A probe behind them shows what was sent: only c1's cancellation.
  ASSERT_TRUE(call("start", {request("probe")}));
  ASSERT_TRUE(act("exit", {"probe"}));
  ASSERT_TRUE(log_.wait("probe", "exit"));
  EXPECT_EQ(log_.of("c1"),
            (std::vector<Json>{{{"id", "c1"}, {"event", "cancelled"}, {"reason", "user_stop"}}}));
  for (const char* id : {"c2", "c3", "c4"}) {
    EXPECT_TRUE(log_.of(id).empty()) << id;
  }
}

TEST_F(SshInstallFake, ActionErrorsAndInstallReset) {
  ASSERT_TRUE(call("start", {request("a1")}));
  struct Case {
    const char* method;
    std::vector<Json> args;
    const char* error;
  };
  const Case cases[] = {
      {"password", {}, "no id"},
      {"password", {7}, "no id"},
      {"password", {"ghost"}, "not_running"},
      {"bogus", {}, "no id"},
      {"bogus", {"ghost"}, "not_running"},
      {"bogus", {"a1"}, "unknown fake action"},
      {"Password", {"a1"}, "unknown fake action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + Json(c.args).dump());
    auto r = act(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.error);
  }
  EXPECT_EQ(act("pending"), Json::array({"a1"}));
  ASSERT_TRUE(h_.install(kFake));
  EXPECT_EQ(act("pending"), Json::array());
  ASSERT_TRUE(call("start", {request("a1")}));  // the id is free again
}

}  // namespace
}  // namespace quillmere::ssh_install
