#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/src/control/temp_home.hpp"

namespace quillmere::control {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::Value;
using testing_support::SocketClient;

class UiControl : public ::testing::Test {
 protected:
  void SetUp() override { h_.set_data_dir(home_.path() / "data"); }
  void TearDown() override { (void)h_.call("UiControlNative", "stopServer", {}); }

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

  testing_support::TempHome home_;
  framework::testing::Harness h_{{native_module_entry()}};
};

TEST_F(UiControl, ExposesItsFunctionTable) {
  EXPECT_EQ(h_.import("quillmere-native", "UiControlNative"),
            (std::vector<std::string>{"readPolicy", "writePolicy", "onPolicyChange", "startServer",
                                      "stopServer", "rotateToken", "updateFastStatus", "onRequest",
                                      "respond", "inspectNativeTree", "performNativeAction",
                                      "startRecording", "stopRecording", "recordingStatus",
                                      "setRecordingMode", "captureWindowScreenshot"}));
}

TEST_F(UiControl, RequestTravelsThroughJavaScriptAndBack) {
  EXPECT_EQ(call("rotateToken"), (Json{{"rejected", "control_disabled"}}));
  EXPECT_EQ(call("startServer", {{{"bundleId", "b"}, {"appVersion", "1"}, {"token", "abc"}}}),
            (Json{{"rejected", "invalid_params"}}));
  const Json instance = call("startServer", {{{"bundleId", "b"}, {"appVersion", "1"}}});
  ASSERT_TRUE(instance.contains("sockPath")) << instance;
  EXPECT_EQ(instance["pid"], ::getpid());
  EXPECT_TRUE(std::filesystem::exists(instance["metaPath"].get<std::string>()));

  auto listener = h_.recording_function();
  auto stop = h_.call("UiControlNative", "onRequest", {Value(listener)});
  ASSERT_TRUE(stop && stop->is_function());
  SocketClient client(instance["sockPath"].get<std::string>());
  client.send_json({{"id", 7}, {"token", instance["token"]}, {"method", "ui.read"}});
  ASSERT_TRUE(listener->wait_for(1, 15s));
  const Json req_id = listener->json_values()[0]["reqId"];
  EXPECT_EQ(call("respond", {req_id, {{"ok", true}, {"data", "done"}}}), nullptr);
  EXPECT_EQ(client.read_line(), R"({"data":"done","id":7,"ok":true})");
  EXPECT_EQ(call("respond", {req_id, {{"ok", true}}}), nullptr);  // no longer pending

  const Json rotated = call("rotateToken");
  ASSERT_TRUE(rotated["token"].is_string());
  EXPECT_EQ(
      client.call(
          {{"id", 8}, {"token", instance["token"]}, {"method", "__fast.ping"}})["error"]["code"],
      "unauthorized");
  EXPECT_EQ(call("updateFastStatus", {{{"page", 2}}}), nullptr);
  EXPECT_EQ(client.call({{"token", rotated["token"]}, {"method", "__fast.ping"}})["data"]["status"],
            (Json{{"page", 2}}));

  EXPECT_EQ(call("stopServer"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(instance["sockPath"].get<std::string>()));
  EXPECT_EQ(call("stopServer"), nullptr);
}

TEST_F(UiControl, PolicyRoundTripAndArgumentChecks) {
  EXPECT_EQ(call("readPolicy"), nullptr);
  const Json written = call("writePolicy", {{{"mode", "full_guarded"},
                                             {"rotateSeq", 4},
                                             {"actor", "cli"},
                                             {"updatedAt", "2024-02-29T23:59:59Z"}}});
  EXPECT_EQ(written, (Json{{"actor", "cli"},
                           {"mode", "full_guarded"},
                           {"rotateSeq", 4},
                           {"updatedAt", "2024-02-29T23:59:59Z"},
                           {"version", 1}}));
  EXPECT_EQ(call("readPolicy"), written);
  EXPECT_EQ(call("writePolicy", {{{"mode", "x"}, {"rotateSeq", 1}, {"actor", "a"}}}),
            (Json{{"rejected", "invalid_params"}}));
  auto wrong = h_.call("UiControlNative", "writePolicy",
                       {Value::from_json({{"mode", "off"}, {"rotateSeq", "1"}})});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "UiControlNative.writePolicy: `opts`: expected an unsigned 64-bit integer");
  EXPECT_EQ(call("stopRecording", {"later"}), (Json{{"rejected", "invalid_params"}}));
  auto listener = h_.recording_function();
  auto stop = h_.call("UiControlNative", "onPolicyChange", {Value(listener)});
  ASSERT_TRUE(stop && stop->is_function());
  h_.end_context();
}

}  // namespace
}  // namespace quillmere::control
