// LocalPrivacyNative in headless runs: the class answers from fake::LocalPrivacy, which the
// harness scripts through its actions. Nothing real is started or opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/fake/switch.hpp"
#include "src/local_privacy/helper_host.hpp"
#include "tests/src/local_privacy/event_log.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using framework::Value;

constexpr const char* kFake = "quillmere-native/local_privacy";
constexpr const char* kClass = "LocalPrivacyNative";

class PrivacyFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.install(kFake));
    ASSERT_TRUE(fake::enabled());
    ASSERT_TRUE(log_.registered());
  }

  framework::Settled call(const std::string& fn, std::vector<Value> args = {}) {
    return h_.call(kClass, fn, std::move(args));
  }
  Json ok(const std::string& fn, std::vector<Value> args = {}) {
    auto r = call(fn, std::move(args));
    EXPECT_TRUE(r) << fn << ": " << (r ? "" : r.error().message);
    return r ? r->to_json() : Json("failed");
  }
  std::string error(const std::string& fn, std::vector<Value> args) {
    auto r = call(fn, std::move(args));
    return r ? "resolved" : r.error().message;
  }
  base::Result<Json> act(const std::string& method, std::vector<Json> args = {}) {
    return h_.call_fake(kFake, method, std::move(args));
  }
  Value line(const Json& j) { return Value(base::dump_compact(j)); }
  // The run's events once at least `count` have arrived (delivery to listeners is
  // asynchronous).
  std::vector<std::string> lines(const std::string& run, std::size_t count = 0) {
    EXPECT_TRUE(log_.wait_count("runId", run, count));
    std::vector<std::string> out;
    for (auto& e : log_.of("runId", run)) {
      out.push_back(e["kind"] == "exit" ? "exit:" + e["code"].dump()
                                        : e["line"].get<std::string>());
    }
    return out;
  }

  // The first event after the first `before` ones.
  Json next_event(std::size_t before) {
    for (int i = 0; i < 400 && log_.all().size() <= before; ++i) {
      log_.wait_count("runId", "__none__", 1, std::chrono::milliseconds(50));
    }
    auto all = log_.all();
    return all.size() > before ? all[before] : Json("none");
  }

  framework::testing::Harness h_{testing::local_privacy_set()};
  testing::EventLog log_{h_};
};

TEST_F(PrivacyFake, ScriptedHelperDaemon) {
  Json req = {{"env", Json::object()}};
  EXPECT_EQ(ok("spawnHelper", {Value::from_json(req)}), "1");
  EXPECT_EQ(ok("spawnHelper", {Value::from_json(req)}), "2");
  EXPECT_FALSE(running());  // no real process

  ok("writePipe", {Value("2"), line({{"command", "start"}})});
  ok("writePipe", {Value("2"), line({{"command", "authorize"},
                                     {"snapshot", {{"project", "alpha"}, {"project_version", 3}}},
                                     {"auth_validity", {{"expires_at", "t"}}}})});
  ok("writePipe", {Value("2"), line({{"command", "health"}})});
  ok("writePipe", {Value("2"), line({{"command", "revoke"}, {"project", "alpha"}})});
  ok("writePipe", {Value("2"), line({{"command", "health"}})});
  ok("writePipe", {Value("2"), line({{"command", 7}})});
  ok("writePipe", {Value("2"), line({{"command", "stop"}})});
  ASSERT_TRUE(log_.wait("runId", "2", "exit"));
  EXPECT_THAT(
      lines("2"),
      ::testing::ElementsAre(
          "{\"control_token\":\"wqbrn_mock\",\"inference_locality\":\"local\","
          "\"privacy_notice\":\"推理在本机进行\",\"socket\":\"/headless/api.sock\","
          "\"state\":\"ready\"}",
          "{\"bound_project\":\"alpha\",\"expires_at\":\"t\",\"project_version\":3,"
          "\"state\":\"authorized\",\"token\":\"vdesk_stub\"}",
          "{\"bindings\":[{\"project\":\"alpha\",\"status\":\"active\"}],\"daemon\":\"running\","
          "\"pg\":\"ready\",\"state\":\"health\"}",
          "{\"state\":\"revoked\"}",
          "{\"bindings\":[],\"daemon\":\"running\",\"pg\":\"ready\",\"state\":\"health\"}",
          "{\"state\":\"error\"}", "{\"state\":\"stopped\"}", "exit:0"));
  EXPECT_EQ(error("writePipe", {Value("2"), line({{"command", "wake"}})}), "not_running");
  auto calls = act("calls");
  ASSERT_TRUE(calls);
  EXPECT_EQ((*calls)[0], Json::array({"spawn", req}));
  EXPECT_EQ((*calls)[2], Json::array({"write", Json::array({"2", {{"command", "start"}}})}));
}

TEST_F(PrivacyFake, LineChecksComeBeforeTheFake) {
  ASSERT_EQ(ok("spawnHelper", {Value::from_json(Json::object())}), "1");
  EXPECT_EQ(error("writePipe", {Value("1"), Value("[1]")}), "invalid_line");
  EXPECT_EQ(error("writePipe", {Value("1"), Value("{")}), "invalid_json");
  EXPECT_EQ(error("writePipe", {Value("1"), Value("{\"command\":\n\"wake\"}")}), "invalid_line");
  EXPECT_EQ(error("checkComponentUpdate", {Value::from_json({{"a", 1}})}), "invalid_request");
  EXPECT_EQ(error("installComponent", {Value("x")}), "invalid_request");
  EXPECT_EQ(act("calls")->size(), 1u);  // only the spawn reached the fake
}

TEST_F(PrivacyFake, HoldsPgStatesAndHarnessExits) {
  ok("spawnHelper", {Value::from_json(Json::object())});
  ASSERT_EQ(act("holdReady"), Json(nullptr));
  ASSERT_TRUE(act("holdStop"));
  ok("writePipe", {Value("1"), line({{"command", "start"}})});
  ok("writePipe", {Value("1"), line({{"command", "stop"}})});
  ASSERT_TRUE(act("pg", {"hold-health"}));
  ok("writePipe", {Value("1"), line({{"command", "health"}})});
  EXPECT_TRUE(lines("1").empty());  // all three held, the run stays

  struct Case {
    Json pg;
    std::string answer;
  };
  const Case cases[] = {
      {"paused", "{\"code\":\"paused\",\"state\":\"error\",\"status\":503}"},
      {"error", "{\"code\":\"OperationalError\",\"state\":\"error\"}"},
      {"health-error",
       "{\"error\":\"local_store_unavailable\",\"ok\":false,\"pg\":\"ready\",\"state\":"
       "\"health\"}"},
      {"warming",
       "{\"bindings\":[],\"daemon\":\"running\",\"pg\":\"warming\",\"state\":\"health\"}"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pg.dump());
    ASSERT_TRUE(act("pg", {c.pg}));
    ok("writePipe", {Value("1"), line({{"command", "health"}})});
    EXPECT_EQ(lines("1", ++n).back(), c.answer);
  }
  EXPECT_EQ(lines("1", 1).front(), cases[0].answer);  // nothing came of the held lines
  ASSERT_TRUE(act("pg", {"authorize-store-unavailable"}));
  ok("writePipe", {Value("1"), line({{"command", "authorize"}})});
  EXPECT_EQ(lines("1", ++n).back(),
            "{\"code\":\"local_store_unavailable\",\"state\":\"error\",\"status\":503}");

  ASSERT_TRUE(act("stopped"));
  EXPECT_EQ(lines("1", ++n).back(), "{\"state\":\"stopped\"}");
  ASSERT_TRUE(act("exit"));
  EXPECT_EQ(lines("1", ++n).back(), "exit:0");
  auto before = log_.all().size();
  ASSERT_TRUE(act("crash"));  // no run left: runId null
  EXPECT_EQ(next_event(before), (Json{{"kind", "exit"}, {"runId", nullptr}, {"code", 1}}));

  // "exit" cleared the holds: a new run answers start at once.
  ok("spawnHelper", {Value::from_json(Json::object())});
  ok("writePipe", {Value("2"), line({{"command", "start"}})});
  EXPECT_EQ(lines("2", 1).size(), 1u);
  ok("stopHelper", {Value("2")});
  EXPECT_EQ(lines("2", 2).back(), "exit:0");
  ok("stopHelper", {Value("2"), Value(5.0)});  // no current run: nothing happens
  EXPECT_EQ(error("writePipe", {Value("2"), line({{"command", "start"}})}), "not_running");
}

TEST_F(PrivacyFake, RequestsStreamsAndStorage) {
  EXPECT_EQ(ok("udsRequest", {Value::from_json({{"path", "/api/x"}})}),
            (Json{{"status", 200}, {"body", "{}"}}));
  ASSERT_TRUE(act("reply", {nullptr}));
  ASSERT_TRUE(act("reply", {{{"status", 404}}}));
  EXPECT_EQ(error("udsRequest", {Value::from_json(Json::object())}), "uds_unavailable");
  EXPECT_EQ(ok("udsRequest", {Value::from_json(Json::object())}), (Json{{"status", 404}}));
  EXPECT_EQ(ok("udsRequest", {Value::from_json(Json::object())}),
            (Json{{"status", 200}, {"body", "{}"}}));

  ok("udsSubscribe", {Value::from_json({{"streamId", "s1"}})});
  ok("udsSubscribe", {Value::from_json({{"streamId", "s2"}})});
  EXPECT_TRUE(log_.wait("streamId", "s1", "sseOpen"));
  EXPECT_EQ(act("streams"), Json::array({"s1", "s2"}));
  ok("udsUnsubscribe", {Value("s1")});
  EXPECT_EQ(act("streams"), Json::array({"s2"}));
  ok("udsCloseAll");
  EXPECT_EQ(act("streams"), Json::array());

  auto before = act("calls")->size();
  auto store = [&](Json r) { return ok("storage", {Value::from_json(r)}); };
  EXPECT_EQ(store({{"section", "vault"}, {"hash", "h"}, {"value", "x"}}), "x");
  EXPECT_EQ(store({{"section", "vault"}, {"hash", "h"}}), "x");
  EXPECT_EQ(store({{"section", "vault"}, {"hash", "other"}}), "");
  EXPECT_EQ(store({{"section", "vault"}, {"hash", "h"}, {"value", 5}}), "x");
  EXPECT_EQ(store({{"section", "home"}, {"hash", "abc"}}), "/headless/privacy/abc");
  EXPECT_EQ(act("calls")->size(), before);  // storage is never recorded
}

TEST_F(PrivacyFake, ComponentInstallAndHeldInstall) {
  EXPECT_EQ(ok("componentStatus"), (Json{{"state", "not_installed"},
                                         {"bundled", false},
                                         {"hasExistingData", false},
                                         {"installedVersion", nullptr},
                                         {"received", 0},
                                         {"total", nullptr},
                                         {"percent", nullptr},
                                         {"error", nullptr}}));
  EXPECT_EQ(
      ok("checkComponentUpdate", {Value::from_json(Json::object())}),
      (Json{
          {"installedVersion", nullptr}, {"latestVersion", nullptr}, {"updateAvailable", false}}));
  auto before = log_.all().size();
  EXPECT_EQ(ok("installComponent", {Value::from_json(Json::object())}),
            (Json{{"state", "ready"}, {"installedVersion", "1.1-test"}, {"bundled", false}}));
  EXPECT_EQ(next_event(before),
            (Json{{"kind", "componentProgress"}, {"state", "ready"}, {"version", "1.1-test"}}));

  ASSERT_TRUE(act("component", {{{"hold", true}, {"latestVersion", "2.0.0"}}}));
  EXPECT_EQ(ok("checkComponentUpdate", {Value::from_json(Json::object())})["updateAvailable"],
            true);
  auto held = h_.start(kClass, "installComponent", {Value::from_json(Json::object())});
  for (int i = 0; i < 500 && act("calls")->back() != Json::array({"componentHeld"}); ++i) {
    h_.run_on_engine([] {});  // let the call reach its gate
  }
  ASSERT_EQ(act("calls")->back(), Json::array({"componentHeld"}));
  ok("cancelComponentInstall");  // recorded, does not touch the gate
  ASSERT_TRUE(act("finishComponent"));
  auto finished = h_.await(held);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->to_json()["installedVersion"], "2.0.0");
  EXPECT_EQ(act("finishComponent").error().code, "not_downloading");

  // A held install dropped by "reset" fails with "cancelled".
  ASSERT_TRUE(act("component", {{{"hold", true}}}));
  auto dropped = h_.start(kClass, "installComponent", {Value::from_json(Json::object())});
  for (int i = 0; i < 500 && act("calls")->back() != Json::array({"componentHeld"}); ++i) {
    h_.run_on_engine([] {});
  }
  ASSERT_EQ(act("calls")->back(), Json::array({"componentHeld"}));
  ASSERT_TRUE(act("reset"));
  auto cancelled = h_.await(dropped);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "cancelled");

  ASSERT_TRUE(act("component", {{{"error", "download_failed"}, {"invalid", true}}}));
  EXPECT_EQ(error("installComponent", {Value::from_json(Json::object())}), "download_failed");
  EXPECT_EQ(error("spawnHelper", {Value::from_json(Json::object())}), "component_invalid");
}

TEST_F(PrivacyFake, ActionsWithoutArgumentsAndUnknownNames) {
  EXPECT_EQ(act("emit", {{{"kind", "sseEvent"}, {"streamId", "x"}}}), Json(nullptr));
  EXPECT_TRUE(log_.wait("streamId", "x", "sseEvent"));
  EXPECT_EQ(act("component"), Json(nullptr));  // absent argument: null component
  EXPECT_EQ(act("nope").error().code, "unknown_method");
  ASSERT_TRUE(act("pg", {"paused"}));
  h_.install(kFake);  // install resets everything
  EXPECT_EQ(act("calls"), Json::array());
  EXPECT_EQ(ok("spawnHelper", {Value::from_json(Json::object())}), "1");
}

}  // namespace
}  // namespace quillmere::local_privacy
