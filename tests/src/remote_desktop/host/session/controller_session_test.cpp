// The host controller on a real remote-desktop session: a viewer on a second session over
// loopback starts it, and its End ends the controller and closes the host session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/remote_desktop/host/session/controller.hpp"
#include "src/remote_desktop/remote_session.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"
#include "tests/src/remote_desktop/host/session/scripted_host.hpp"

namespace quillmere::remote_desktop::host::session {
namespace {

using private_link::testing::Sessions;

// The viewer side only needs to exist; nothing it receives is checked here.
struct QuietViewer : RemoteSessionHandler {
  void on_video(EncodedFrame) override {}
  void on_keyframe_request() override {}
  void on_input(InputEvent) override {}
  void on_control(RemoteControl) override {}
  void on_displays(std::vector<DisplayInfo>) override {}
  void on_stats(std::uint32_t, std::uint32_t, bool) override {}
  void on_closed(std::string) override {}
};

struct HostOnSession : Sessions {
  void SetUp() override {
    for (const char* id : {"host", "viewer"}) {
      create({{"sessionId", id}, {"project", "@remote-desktop"}});
    }
    connect("host", "viewer");
    for (const char* id : {"host", "viewer"}) {
      ok("setSessionAuthenticated", {v(id), v(true)});
    }
  }

  std::shared_ptr<testing::Watch> watch = std::make_shared<testing::Watch>();
  std::vector<base::Json> host_events;  // guarded by watch->mutex
};

TEST_F(HostOnSession, ViewerStartsAndEndsTheHost) {
  HostOptions options;
  options.lock_on_end = false;
  options.emit = [watch = watch, events = &host_events](base::Json event) {
    watch->update([&] { events->push_back(std::move(event)); });
  };
  auto attach = [](std::string_view id, std::shared_ptr<RemoteSessionHandler> handler) {
    return attach_session(id, RemoteRole::Host, std::move(handler));
  };
  auto controller = RemoteHostController::attach_session(
      "host", options, std::make_shared<testing::ScriptedHost>(watch), attach);
  ASSERT_TRUE(controller) << controller.error().code;
  auto viewer = attach_session("viewer", RemoteRole::Viewer, std::make_shared<QuietViewer>());
  ASSERT_TRUE(viewer) << viewer.error().code;

  ASSERT_TRUE((*viewer)->send_control(Start{true}));
  ASSERT_TRUE(watch->wait([&] { return !host_events.empty(); }));
  {
    std::lock_guard lock(watch->mutex);
    EXPECT_EQ(host_events[0]["event"], "start");
    EXPECT_EQ(host_events[0]["transportId"], "host");
  }

  ASSERT_TRUE((*viewer)->send_control(End{"done"}));
  ASSERT_TRUE(watch->wait([&] { return host_events.size() >= 2; }));
  {
    std::lock_guard lock(watch->mutex);
    EXPECT_EQ(
        host_events[1],
        (base::Json{{"event", "end"}, {"transportId", "host"}, {"reason", "user_disconnect"}}));
  }
  // The session closes with the End's reason, unless the controller's own close (with
  // "user_disconnect") reaches the closing session first: later reasons replace earlier ones.
  auto closed = wait_event("host", "closed");
  ASSERT_TRUE(closed);
  EXPECT_THAT((*closed)["code"].get<std::string>(),
              ::testing::AnyOf(::testing::Eq("done"), ::testing::Eq("user_disconnect")));
  EXPECT_TRUE((*controller)->closed());
}

TEST_F(HostOnSession, AttachErrorsComeBackUnchanged) {
  auto attach = [](std::string_view id, std::shared_ptr<RemoteSessionHandler> handler) {
    return attach_session(id, RemoteRole::Host, std::move(handler));
  };
  auto missing = RemoteHostController::attach_session(
      "nobody", {}, std::make_shared<testing::ScriptedHost>(watch), attach);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "session_not_found");
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::session
