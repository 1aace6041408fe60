// Two remote-desktop sessions joined over loopback: control frames written through the
// session's queue reach the attached handler of the other side, pointer moves travel on the
// pointer channel, statistics arrive, a video frame finds no sending track (and returns its
// permit), and a peer's End closes the session with its reason.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "src/remote_desktop/wire_message.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"

namespace quillmere::private_link::testing {
namespace {

using namespace std::chrono_literals;
using namespace remote_desktop;

// Records handler calls from the actor's thread; the test waits for them.
struct Handler : RemoteSessionHandler {
  void on_video(EncodedFrame) override { add("video"); }
  void on_keyframe_request() override { add("keyframe"); }
  void on_input(InputEvent event) override {
    auto* move = std::get_if<PointerMove>(&event);
    add(move ? "move " + std::to_string(move->x) + " " + std::to_string(move->y) : "input");
  }
  void on_control(RemoteControl control) override { add(debug_text(control)); }
  void on_displays(std::vector<DisplayInfo>) override { add("displays"); }
  void on_stats(std::uint32_t, std::uint32_t kbps, bool) override {
    add("stats " + std::to_string(kbps));
  }
  void on_closed(std::string reason) override { add("closed " + reason); }

  bool wait_for(const std::string& call) {
    std::unique_lock lock(mutex);
    return changed.wait_for(
        lock, 20s, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;  // guarded by mutex
};

struct RemoteSessions : Sessions {
  void SetUp() override {
    for (const char* id : {"host", "viewer"}) {
      create({{"sessionId", id}, {"project", "@remote-desktop"}});
    }
    connect("host", "viewer");
    for (const char* id : {"host", "viewer"}) {
      ok("setSessionAuthenticated", {v(id), v(true)});
    }
    ASSERT_TRUE(handle("host").remote_cmd(Attach{RemoteRole::Host, host}));
    ASSERT_TRUE(handle("viewer").remote_cmd(Attach{RemoteRole::Viewer, viewer}));
  }

  SessionHandle handle(const char* id) { return *SESSIONS.get(id); }

  // A control frame through the session's write queue, as the remote-desktop senders post it.
  void send_control(const char* id, RemoteControl control) {
    auto bytes = wire::Message::encode(wire::Message{wire::Message::Control{std::move(control)}});
    ASSERT_TRUE(bytes);
    SessionHandle session = handle(id);
    auto permit = session.remote()->reliable_permits.try_acquire();
    ASSERT_TRUE(permit);
    ASSERT_TRUE(session.remote_cmd(
        Reliable{false, std::move(*permit), std::chrono::steady_clock::now() + 5s, *bytes}));
  }

  std::shared_ptr<Handler> host = std::make_shared<Handler>();
  std::shared_ptr<Handler> viewer = std::make_shared<Handler>();
};

TEST_F(RemoteSessions, FramesPointerAndStatisticsReachTheOtherSide) {
  send_control("viewer", Start{true});
  ASSERT_TRUE(host->wait_for("Start { view_only: true }"));

  SessionHandle session = handle("viewer");
  // The pointer channel is announced after the business channel and may open a little later.
  ASSERT_TRUE(eventually([&] { return session.remote()->pointer_open.load(); }));
  session.remote()->set_pointer(0.25f, 0.5f);
  ASSERT_TRUE(session.remote_cmd(FlushPointer{}));
  ASSERT_TRUE(host->wait_for("move 0.250000 0.500000"));
  ASSERT_TRUE(host->wait_for("stats 4000"));

  // The host offered here, and offers only receive video: the frame is dropped and its permit
  // comes back.
  SessionHandle sender = handle("host");
  auto permit = sender.remote()->video_permits.try_acquire();
  ASSERT_TRUE(permit);
  ASSERT_TRUE(sender.remote_cmd(Video{std::move(*permit), EncodedFrame{}}));
  ok("getSessionStats", {v("host")});  // commands are served in order
  std::vector<runtime::Permit> all;
  while (auto p = sender.remote()->video_permits.try_acquire()) {
    all.push_back(std::move(*p));
  }
  EXPECT_EQ(all.size(), RemoteState::kVideoPermits);
}

TEST_F(RemoteSessions, EndFromThePeerClosesWithItsReason) {
  send_control("viewer", End{"user_disconnect"});
  ASSERT_TRUE(host->wait_for("End { reason: \"user_disconnect\" }"));
  auto closed = wait_event("host", "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], "user_disconnect");
  ASSERT_TRUE(host->wait_for("closed user_disconnect"));
  EXPECT_EQ(handle("host").remote_cmd(Reset{}).error().code, "session_closed");
}

// A remote-desktop write that cannot be made ends the session with the write's reason.
TEST_F(Sessions, FailedRemoteDesktopWritesEndTheSession) {
  struct Case {
    const char* id;
    bool connected;
    const char* reason;
  };
  const Case cases[] = {{"early", false, "channel_not_open"},
                        {"unauthenticated", true, "not_authenticated"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string peer = std::string(c.id) + "-peer";
    create({{"sessionId", c.id}, {"project", "@remote-desktop"}});
    if (c.connected) {
      create({{"sessionId", peer}, {"project", "@remote-desktop"}});
      connect(c.id, peer);
    } else {
      ok("setSessionAuthenticated", {v(c.id), v(true)});
    }
    SessionHandle session = *SESSIONS.get(c.id);
    auto permit = session.remote()->reliable_permits.try_acquire();
    ASSERT_TRUE(permit);
    ASSERT_TRUE(session.remote_cmd(
        Reliable{false, std::move(*permit), std::chrono::steady_clock::now() + 5s, {'{', '}'}}));
    auto closed = wait_event(c.id, "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], c.reason);
  }
}

}  // namespace
}  // namespace quillmere::private_link::testing
