// The viewer class in a normal run: binding to private-link sessions, and a window on a
// private X server.
#include "src/remote_desktop/viewer/mod/viewer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/framework/testing/harness.hpp"
#include "src/private_link/webrtc/session_registry.hpp"
#include "src/registry.hpp"
#include "src/remote_desktop/viewer/contract/pending.hpp"
#include "src/remote_desktop/viewer/window_macos/window.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"
#include "tests/src/remote_desktop/viewer/handler/scripted_session.hpp"

// cairo and pango keep their font and glyph caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcairo\nleak:libpango\nleak:libfontconfig\n";
}

namespace quillmere::remote_desktop::viewer {
namespace {

using framework::Value;
using framework::testing::Harness;

constexpr const char* kClass = "RemoteDesktopViewerNative";

struct ViewerClass : ::testing::Test {
  ViewerClass() : h({native_module_entry()}) {}
  ~ViewerClass() override {
    set_session_attacher(nullptr);
    private_link::SESSIONS.close_all();
  }
  // `running` false: the session's actor is gone.
  void add_session(const std::string& id, const char* project, bool authenticated,
                   bool running = true) {
    auto [tx, rx] = runtime::unbounded<private_link::SessionCmd>();
    if (running)
      receivers.push_back(std::move(rx));
    auto flag = std::make_shared<std::atomic<bool>>(authenticated);
    private_link::SESSIONS.insert(private_link::SessionHandle(
        id, "sha-256 00", std::string(project), std::move(tx), RemoteState::create(flag)));
  }
  framework::Settled open(const std::string& id, const std::string& device = "dev") {
    base::Json opts = {
        {"sessionId", id}, {"deviceId", device}, {"deviceName", "李雷的 Mac"}, {"viewOnly", false}};
    return h.call(kClass, "openWindow", {Value::from_json(opts)});
  }
  Harness h;
  std::vector<runtime::Receiver<private_link::SessionCmd>> receivers;
};

TEST_F(ViewerClass, BindingChecksTheSession) {
  add_session("chat", "@chat", true);
  add_session("locked", "@remote-desktop", false);
  add_session("gone", "@remote-desktop", true, false);
  struct Case {
    const char* id;
    const char* error;
  };
  for (const Case& c : {Case{"nowhere", "session_not_found"}, Case{"chat", "invalid_scope"},
                        Case{"locked", "not_authenticated"}, Case{"gone", "session_closed"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(open(c.id).error().message, c.error);
  }
  EXPECT_FALSE(active("gone"));
}

TEST_F(ViewerClass, APendingBindingForAnotherDeviceIsRefusedAndKept) {
  ASSERT_TRUE(ViewerSessionRegistry::insert(
      "p", "other",
      Source(std::shared_ptr<RemoteSession>(std::make_shared<testing::ScriptedSession>()))));
  EXPECT_EQ(open("p").error().message, "invalid_viewer_binding");
  EXPECT_TRUE(ViewerSessionRegistry::contains("p"));
}

TEST_F(ViewerClass, ASessionThatEndsWhileAttachingIsClosed) {
  add_session("ready", "@remote-desktop", true);
  auto session = std::make_shared<testing::ScriptedSession>();
  set_session_attacher(
      [session](const private_link::SessionHandle&, std::shared_ptr<RemoteSessionHandler> handler)
          -> base::Result<std::shared_ptr<RemoteSession>> {
        handler->on_closed("session_closed");
        return session;
      });
  EXPECT_EQ(open("ready").error().message, "channel_closed");
  EXPECT_EQ(session->closed_with, std::vector<std::string>{"channel_closed"});
}

TEST_F(ViewerClass, OpenShowsTheWindowAndAsksTheHostToStream) {
  auto xvfb = testing_support::Xvfb::start(1280, 800);
  ASSERT_NE(xvfb, nullptr);
  ::setenv("DISPLAY", xvfb->name().c_str(), 1);
  add_session("ready", "@remote-desktop", true);
  auto session = std::make_shared<testing::ScriptedSession>();
  set_session_attacher(
      [session](
          const private_link::SessionHandle& handle,
          std::shared_ptr<RemoteSessionHandler>) -> base::Result<std::shared_ptr<RemoteSession>> {
        EXPECT_EQ(handle.session_id(), "ready");
        return session;
      });
  ASSERT_TRUE(open("ready"));
  h.pump_main_queue();
  ASSERT_NE(window_macos::current(), nullptr);
  std::vector<std::string> sent = {"Start { view_only: false }", "ListDisplays"};
  EXPECT_EQ(session->log, sent);
  EXPECT_TRUE(h.call(kClass, "focusWindow", {Value("ready")}));
  EXPECT_TRUE(h.call(kClass, "closeWindow", {Value("ready"), Value("done")}));
  h.pump_main_queue();
  EXPECT_EQ(window_macos::current(), nullptr);
  EXPECT_EQ(session->log.back(), "close done");
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer
