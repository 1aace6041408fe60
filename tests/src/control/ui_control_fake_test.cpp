#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/framework/testing/harness.hpp"
#include "src/events.hpp"
#include "src/registry.hpp"

namespace quillmere::control {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::Value;

constexpr const char* kFake = "quillmere-native/control";

class ControlFake : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.install(kFake)); }

  Json call(const std::string& fn, std::vector<Json> args = {}) {
    std::vector<Value> values;
    for (const Json& a : args) {
      values.push_back(Value::from_json(a));
    }
    auto r = h_.call("UiControlNative", fn, std::move(values));
    if (!r) {
      return Json{{"rejected", r.error().message}};
    }
    return r->to_json();
  }

  Json fake(const std::string& action, std::vector<Json> args = {}) {
    auto r = h_.call_fake(kFake, action, std::move(args));
    return r ? *r : Json{{"failed", r.error().code}};
  }

  static Json rejected(const std::string& code) { return {{"rejected", code}}; }

  const Json opts_ = {{"bundleId", "b"}, {"appVersion", "1"}};
  framework::testing::Harness h_{{native_module_entry()}};
};

TEST_F(ControlFake, ServerInstanceTokensAndCalls) {
  const std::string pid = std::to_string(::getpid());
  const Json first = call("startServer", {opts_});
  EXPECT_EQ(first["token"], std::string(63, '0') + "1");
  EXPECT_EQ(first["sockPath"], "/headless/ctl-" + pid + ".sock");
  EXPECT_EQ(first["metaPath"], "/headless/instance-" + pid + ".json");
  EXPECT_EQ(first["pid"], ::getpid());
  EXPECT_EQ(call("startServer", {{{"bundleId", "x"}, {"appVersion", "2"}}}), first);
  EXPECT_EQ(fake("calls"), (Json{"startServer", "startServer"}));

  ASSERT_TRUE(h_.install(kFake));
  EXPECT_EQ(call("rotateToken"), rejected("control_disabled"));
  EXPECT_EQ(call("startServer", {opts_})["token"], std::string(63, '0') + "2");
  EXPECT_EQ(call("rotateToken")["token"], std::string(63, '0') + "3");
  EXPECT_EQ(call("updateFastStatus", {{{"screen", 1}}}), nullptr);
  EXPECT_EQ(fake("fastPing")["status"], (Json{{"screen", 1}}));
  EXPECT_TRUE(fake("state")["lastHeartbeatAt"].is_string());
  EXPECT_EQ(call("stopServer"), nullptr);
  EXPECT_EQ(call("updateFastStatus", {1}), rejected("control_disabled"));
  EXPECT_EQ(fake("state")["running"], false);
  EXPECT_EQ(fake("reset"), (Json{{"failed", "unknown fake action"}}));
}

TEST_F(ControlFake, ClassChecksArgumentsFirst) {
  Json upper = opts_;
  upper["token"] = std::string(64, 'A');
  EXPECT_EQ(call("startServer", {upper})["token"], std::string(64, 'A'));
  ASSERT_TRUE(h_.install(kFake));
  for (const std::string& token : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    Json bad = opts_;
    bad["token"] = token;
    EXPECT_EQ(call("startServer", {bad}), rejected("invalid_params")) << token;
  }
  EXPECT_EQ(fake("calls"), Json::array());

  auto missing = h_.call("UiControlNative", "startServer", {Value(Value::Object{})});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, framework::CallError::Kind::type_error);
  EXPECT_EQ(missing.error().message, "UiControlNative.startServer: `opts`: `bundleId` is missing");
  auto text = h_.call("UiControlNative", "startServer", {Value("x")});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "UiControlNative.startServer: `opts`: expected an object");
  auto no_mode = h_.call("UiControlNative", "writePolicy", {Value(Value::Object{})});
  ASSERT_FALSE(no_mode);
  EXPECT_EQ(no_mode.error().message, "UiControlNative.writePolicy: `opts`: `mode` is missing");
  EXPECT_EQ(call("stopRecording", {""}), rejected("invalid_params"));
  EXPECT_EQ(call("setRecordingMode", {"webview"}), nullptr);
}

TEST_F(ControlFake, InjectedRequestsReachTheListenerAndReplies) {
  EXPECT_EQ(fake("injectRequest", {{{"method", "m"}}}), (Json{{"failed", "control_disabled"}}));
  call("startServer", {opts_});
  EXPECT_EQ(fake("injectRequest", {{{"method", "m"}}}),
            (Json{{"failed", "js_listener_unavailable"}}));
  EXPECT_EQ(fake("fastPing")["engineAlive"], false);
  auto listener = h_.recording_function();
  ASSERT_TRUE(h_.call("UiControlNative", "onRequest", {Value(listener)}));
  EXPECT_EQ(fake("fastPing")["engineAlive"], true);
  EXPECT_EQ(fake("injectRequest", {{{"method", 5}}}), (Json{{"failed", "invalid_params"}}));
  const Json id = fake("injectRequest", {{{"method", "ui.tap"}, {"params", {{"x", 1}}}}});
  ASSERT_TRUE(id.is_number());
  ASSERT_TRUE(listener->wait_for(1));
  EXPECT_EQ(listener->json_values()[0], (Json{{"actor", "test"},
                                              {"method", "ui.tap"},
                                              {"params", {{"x", 1}}},
                                              {"peerPid", 1},
                                              {"reqId", id}}));
  EXPECT_EQ(fake("state")["pending"], 1);
  EXPECT_EQ(call("respond", {999, {{"ok", true}}}), nullptr);
  EXPECT_EQ(fake("responses"), Json::array());
  EXPECT_EQ(call("respond", {id, {{"ok", true}}}), nullptr);
  EXPECT_EQ(fake("responses"), (Json{{{"reqId", id}, {"payload", {{"ok", true}}}}}));
  EXPECT_EQ(fake("state")["pending"], 0);

  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(fake("injectRequest", {{{"method", "m"}, {"reqId", 100 + i}}}).is_number());
  }
  EXPECT_EQ(fake("injectRequest", {{{"method", "m"}}}), (Json{{"failed", "busy"}}));
  EXPECT_EQ(fake("state")["pending"], 8);
}

TEST_F(ControlFake, RecordingSizesAndLifecycle) {
  struct Case {
    Json opts;
    Json pixels;
  } cases[] = {
      {{{"mode", "native"}, {"maxWidth", 1280}}, {{"width", 1280}, {"height", 960}}},
      {{{"mode", "native"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 3}, {"height", 3}}}},
       {{"width", 6}, {"height", 6}}},
      {{{"mode", "webview"},
        {"maxWidth", 3840},
        {"rect", {{"x", 0}, {"y", 0}, {"width", 101}, {"height", 51}}}},
       {{"width", 202}, {"height", 102}}},
  };
  for (const Case& c : cases) {
    const Json status = call("startRecording", {c.opts});
    EXPECT_EQ(status["pixelSize"], c.pixels) << c.opts;
    EXPECT_EQ(call("startRecording", {c.opts}), rejected("already_recording"));
    EXPECT_EQ(call("stopRecording")["stopReason"], "user");
  }
  EXPECT_EQ(call("stopRecording"), rejected("not_recording"));

  fake("failRecording", {"internal_error"});
  EXPECT_EQ(call("startRecording", {{{"mode", "native"}}}), rejected("internal_error"));
  const Json started = call("startRecording", {{{"mode", "native"}, {"maxSeconds", 2}}});
  EXPECT_EQ(started["logicalSize"], (Json{{"width", 800.0}, {"height", 600.0}}));
  Json advanced = fake("advanceRecording", {1000});
  EXPECT_EQ(advanced["durationMs"], 1001);
  EXPECT_EQ(advanced["frames"], 30);
  advanced = fake("advanceRecording", {1000});
  EXPECT_EQ(advanced["recording"], false);
  EXPECT_EQ(advanced["lastFinished"]["durationMs"], 2000);
  EXPECT_EQ(advanced["lastFinished"]["frames"], 60);
  EXPECT_EQ(advanced["lastFinished"]["stopReason"], "max_seconds");
  EXPECT_EQ(advanced["lastFinished"]["bytes"], 1024);
  EXPECT_EQ(fake("advanceRecording", {1}), (Json{{"failed", "not_recording"}}));

  call("startServer", {opts_});
  call("startRecording", {{{"mode", "native"}}});
  fake("failRecording", {"ui_not_ready"});
  EXPECT_EQ(call("stopRecording", {"app_quit"}), rejected("ui_not_ready"));
  EXPECT_EQ(call("recordingStatus")["lastError"]["code"], "ui_not_ready");
  call("startRecording", {{{"mode", "native"}}});
  EXPECT_EQ(call("stopServer"), nullptr);
  const Json after = fake("recordingStatus");
  EXPECT_EQ(after["lastFinished"]["stopReason"], "control_stopped");
  EXPECT_FALSE(after.contains("lastError"));
}

TEST_F(ControlFake, ScreenshotsAndTheirScriptedFailure) {
  const Json plain = call("captureWindowScreenshot", {{{"mode", "native"}}});
  EXPECT_EQ(plain["pixelSize"], (Json{{"width", 1600}, {"height", 1200}}));
  EXPECT_EQ(plain["sha256"], std::string(64, 'a'));
  EXPECT_EQ(plain["path"].get<std::string>().rfind("/headless/ui-control/shots/shot-", 0), 0u);
  const Json sized = call("captureWindowScreenshot",
                          {{{"mode", "native"},
                            {"maxWidth", 320},
                            {"rect", {{"x", 0}, {"y", 0}, {"width", 201}, {"height", 101}}}}});
  EXPECT_EQ(sized["pixelSize"], (Json{{"width", 320}, {"height", 161}}));
  fake("failScreenshot", {true});
  EXPECT_EQ(call("captureWindowScreenshot", {{{"mode", "native"}}}), rejected("internal_error"));
  EXPECT_EQ(call("captureWindowScreenshot", {{{"mode", "native"}}}), rejected("internal_error"));
  fake("failScreenshot", {false});
  EXPECT_TRUE(call("captureWindowScreenshot", {{{"mode", "native"}}}).contains("path"));
}

TEST_F(ControlFake, PolicyAndNativeTree) {
  const Json written = call("writePolicy", {{{"mode", "off"}, {"rotateSeq", 2}, {"actor", "me"}}});
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(call("readPolicy"), written);
  EXPECT_EQ(fake("policyWrites"), Json::array({written}));

  auto listener = h_.recording_function();
  ASSERT_TRUE(h_.call("UiControlNative", "onPolicyChange", {Value(listener)}));
  const Json invalid = {{"mode", "on"}};
  EXPECT_EQ(fake("setPolicy", {invalid}), nullptr);
  ASSERT_TRUE(listener->wait_for(1));
  EXPECT_EQ(listener->json_values()[0], invalid);
  EXPECT_EQ(call("readPolicy"), nullptr);

  // A new install detaches the policy listeners.
  EXPECT_EQ(control::policy::POLICY_EVENTS.listener_count(), 1u);
  ASSERT_TRUE(h_.install(kFake));
  EXPECT_EQ(control::policy::POLICY_EVENTS.listener_count(), 0u);

  fake("nativeTree", {{{"nodes", {{{"id", 1}}}}}});
  EXPECT_EQ(call("inspectNativeTree"), (Json{{"headless", true}, {"nodes", {{{"id", 1}}}}}));
  EXPECT_EQ(call("performNativeAction", {{{"tap", 1}}}), (Json{{"ok", true}}));
  EXPECT_EQ(fake("nativeActions"), (Json{{{"tap", 1}}}));
}

}  // namespace
}  // namespace quillmere::control
