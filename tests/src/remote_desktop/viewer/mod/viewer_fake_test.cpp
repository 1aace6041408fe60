// Headless runs: the viewer class against the loopback session, driven by the viewer fake.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"
#include "src/remote_desktop/viewer/contract/pending.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

using framework::Value;
using framework::testing::Harness;

constexpr const char* kFake = "quillmere-native/remote-desktop-viewer";
constexpr const char* kClass = "RemoteDesktopViewerNative";

base::Json open_args(const std::string& id, bool view_only = false) {
  return {{"sessionId", id}, {"deviceId", "dev"}, {"deviceName", "Mac"}, {"viewOnly", view_only}};
}

struct HeadlessViewer : ::testing::Test {
  HeadlessViewer() : h({native_module_entry()}) {
    EXPECT_TRUE(h.install("quillmere-native/push"));  // turns the fake switch on
    EXPECT_TRUE(h.install(kFake));
    listener = h.recording_function();
    EXPECT_TRUE(h.call(kClass, "onEvent", {Value(listener)}));
  }
  framework::Settled open(const base::Json& opts) {
    return h.call(kClass, "openWindow", {Value::from_json(opts)});
  }
  base::Json snapshot() { return *h.call_fake(kFake, "snapshot", {}); }
  base::Json act(const std::string& action, std::vector<base::Json> args = {}) {
    auto r = h.call_fake(kFake, action, args);
    EXPECT_TRUE(r) << action << ": " << r.error().code;
    return r ? *r : base::Json();
  }
  // Events seen so far, without their session ids.
  std::vector<base::Json> events(std::size_t at_least) {
    EXPECT_TRUE(listener->wait_for(at_least));
    auto all = listener->json_values();
    for (auto& e : all)
      e.erase("sessionId");
    return all;
  }
  Harness h;
  std::shared_ptr<framework::testing::RecordingFunction> listener;
};

TEST_F(HeadlessViewer, OpenAsksTheHostToStartAndKeyframesGateDeltas) {
  ASSERT_TRUE(open(open_args("s1")));
  EXPECT_EQ(snapshot()["controls"], (base::Json{"Start { view_only: false }", "ListDisplays"}));
  act("delta");
  EXPECT_EQ(snapshot()["frames"], 0);
  EXPECT_EQ(snapshot()["keyframesRequested"], 1);
  act("frame");
  act("delta");
  EXPECT_EQ(snapshot()["frames"], 2);
  act("badFrame");
  act("delta");
  EXPECT_EQ(snapshot()["frames"], 2);
  EXPECT_EQ(snapshot()["keyframesRequested"], 3);
}

TEST_F(HeadlessViewer, HostAndUserActionsBecomeEvents) {
  ASSERT_TRUE(open(open_args("s1")));
  act("key");
  EXPECT_EQ(snapshot()["inputs"], 1);
  act("displays");
  act("stats");
  act("pause");
  act("pause");
  act("key");  // paused: dropped
  act("resume");
  act("select");
  act("viewOnly");
  act("hostEnd");
  EXPECT_EQ(h.call_fake(kFake, "offline", {"later"}).error().code, "window_closed");
  auto seen = events(7);
  std::vector<base::Json> expected = {
      {{"event", "displays"},
       {"displays",
        {{{"id", 42},
          {"name", "内建显示器"},
          {"width", 2560},
          {"height", 1600},
          {"scale", 2.0},
          {"primary", true}}}}},
      {{"event", "stats"}, {"rttMs", 12}, {"bitrateKbps", 3800}, {"relayed", true}},
      {{"event", "paused"}, {"reason", "local_activity"}},
      {{"event", "resumed"}},
      {{"event", "display"}, {"displayId", 42}},
      {{"event", "viewOnly"}, {"viewOnly", true}},
      {{"event", "closed"}, {"reason", "host_disconnected"}}};
  EXPECT_EQ(seen, expected);
  auto snap = snapshot();
  EXPECT_EQ(snap["inputs"], 1);
  EXPECT_EQ(snap["displays"], 1);
  EXPECT_EQ(snap["closed"], true);
  EXPECT_EQ(h.call_fake(kFake, "frame", {}).error().code, "window_closed");
  EXPECT_EQ(h.call_fake(kFake, "nonsense", {}).error().code, "window_closed");
}

TEST_F(HeadlessViewer, EndReasonsOfTheFakeActions) {
  struct Case {
    std::string action;
    std::vector<base::Json> args;
    std::string reason;
    bool end_sent;
  };
  for (const Case& c : {Case{"hostEnd", {}, "host_disconnected", false},
                        Case{"hostEnd", {"idle_timeout"}, "idle_timeout", false},
                        Case{"offline", {"no_route"}, "no_route", false},
                        Case{"offline", {7}, "network_unreachable", false},
                        Case{"close", {}, "window_closed", true},
                        Case{"disconnect", {}, "user_disconnect", true}}) {
    SCOPED_TRACE(c.action + " " + c.reason);
    ASSERT_TRUE(h.install(kFake));
    std::size_t before = listener->json_values().size();
    ASSERT_TRUE(open(open_args("s-" + c.reason)));
    act(c.action, c.args);
    auto seen = events(before + 1);
    EXPECT_EQ(seen.back(), (base::Json{{"event", "closed"}, {"reason", c.reason}}));
    EXPECT_EQ(snapshot()["controls"].back() == "End { reason: \"" + c.reason + "\" }", c.end_sent);
  }
  EXPECT_EQ(h.call_fake(kFake, "snapshot", {})->at("closed"), true);
}

TEST_F(HeadlessViewer, ASecondOpenEndsTheFirstViewer) {
  ASSERT_TRUE(open(open_args("one")));
  ASSERT_TRUE(open(open_args("two")));
  auto seen = listener->json_values();
  ASSERT_TRUE(listener->wait_for(1));
  seen = listener->json_values();
  EXPECT_EQ(seen[0],
            (base::Json{{"event", "closed"}, {"reason", "user_disconnect"}, {"sessionId", "one"}}));
  EXPECT_EQ(snapshot()["controls"][2], "End { reason: \"user_disconnect\" }");
  EXPECT_EQ(h.call(kClass, "setViewOnly", {Value("one"), Value(true)}).error().message,
            "window_closed");
  EXPECT_EQ(h.call(kClass, "focusWindow", {Value("one")}).error().message, "window_closed");
  EXPECT_TRUE(h.call(kClass, "closeWindow", {Value("one"), Value("x")}));
  EXPECT_TRUE(h.call(kClass, "focusWindow", {Value("two")}));
  EXPECT_TRUE(h.call(kClass, "setViewOnly", {Value("two"), Value(true)}));
  EXPECT_TRUE(h.call(kClass, "closeWindow", {Value("two"), Value("bye")}));
  ASSERT_TRUE(listener->wait_for(3));
  EXPECT_EQ(listener->json_values()[2]["reason"], "bye");
}

TEST_F(HeadlessViewer, OpenArgumentForms) {
  struct Case {
    const char* name;
    base::Json opts;
    bool ok;
  };
  base::Json extra = open_args("a");
  extra["more"] = 1;
  base::Json missing = open_args("b");
  missing.erase("viewOnly");
  base::Json wrong = open_args("c");
  wrong["viewOnly"] = "no";
  for (const Case& c : {Case{"fifth key", extra, false}, Case{"missing viewOnly", missing, false},
                        Case{"string flag", wrong, false}, Case{"number", 3, false},
                        Case{"array", base::Json{"d", "dev", "Mac", false}, true},
                        Case{"short array", base::Json{"e", "dev", "Mac"}, false}}) {
    SCOPED_TRACE(c.name);
    auto r = open(c.opts);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "invalid_request");
    }
  }
}

TEST_F(HeadlessViewer, BindingRefusals) {
  ASSERT_TRUE(ViewerSessionRegistry::insert("pending", "other-device",
                                            Source(std::shared_ptr<RemoteSession>())));
  EXPECT_EQ(ViewerSessionRegistry::insert("pending", "x", Source(std::shared_ptr<RemoteSession>()))
                .error()
                .code,
            "duplicate_session");
  // register finds the pending binding: the fake refuses a second one.
  EXPECT_EQ(open(open_args("pending")).error().message, "duplicate_session");
  EXPECT_TRUE(ViewerSessionRegistry::contains("pending"));

  act("useTransport");
  EXPECT_EQ(open(open_args("pending")).error().message, "invalid_viewer_binding");
  EXPECT_TRUE(ViewerSessionRegistry::contains("pending"));
  EXPECT_EQ(open(open_args("nowhere")).error().message, "session_not_found");
  EXPECT_FALSE(ViewerSessionRegistry::contains("nowhere"));
  EXPECT_EQ(h.call_fake(kFake, "frame", {}).error().code, "window_closed");
}

TEST_F(HeadlessViewer, FingerprintRejectsBadKeys) {
  for (const char* key : {"", "abc", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(h.call(kClass, "fingerprint", {Value(key)}).error().message, "invalid_public_key");
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer
