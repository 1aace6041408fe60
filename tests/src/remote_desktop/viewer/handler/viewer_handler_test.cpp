#include "src/remote_desktop/viewer/handler/viewer_handler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/src/remote_desktop/viewer/handler/scripted_session.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

using testing::ScriptedSession;

struct RecordingPort final : WindowPort {
  std::mutex mutex;
  std::vector<std::shared_ptr<ViewerHandler>> frames;
  std::vector<std::string> calls;
  void frame(std::shared_ptr<ViewerHandler> handler, EncodedFrame) override {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(handler));
  }
  void stats(const std::string&, std::uint32_t rtt, std::uint32_t kbps, bool relayed) override {
    std::lock_guard lock(mutex);
    calls.push_back("stats " + std::to_string(rtt) + " " + std::to_string(kbps) +
                    (relayed ? " relayed" : " direct"));
  }
  void displays(const std::string&, std::vector<DisplayInfo> list) override {
    std::lock_guard lock(mutex);
    calls.push_back("displays " + std::to_string(list.size()));
  }
  void refresh(const std::string& id) override {
    std::lock_guard lock(mutex);
    calls.push_back("refresh " + id);
  }
  void close(const std::string& id) override {
    std::lock_guard lock(mutex);
    calls.push_back("close " + id);
  }
};

class ViewerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_window_port(port);
    ASSERT_TRUE(handler->attach(session));
    std::lock_guard lock(ACTIVE().mutex);
    ACTIVE().handler = handler;
  }
  void TearDown() override {
    set_window_port(nullptr);
    take_active();
  }

  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::shared_ptr<ViewerHandler> handler = std::make_shared<ViewerHandler>("s1", false);
};

TEST_F(ViewerHandlerTest, UpsWithoutTheirDownAreDroppedAndHeldInputIsReleasedOnce) {
  handler->input(Key{8, false, 0});                         // up without down
  handler->input(Button{MouseButton::right, false, 0, 0});  // up without down
  handler->input(Key{8, true, 0x100000});
  handler->input(Button{MouseButton::left, true, 0.5f, 0.5f});
  handler->focus_changed(false);
  handler->focus_changed(false);
  handler->input(Key{8, false, 0});  // blurred: dropped
  handler->focus_changed(true);
  handler->input(Key{8, false, 0});  // released by the blur: no down is held any more
  std::vector<InputEvent> expected = {Key{8, true, 0x100000},
                                      Button{MouseButton::left, true, 0.5f, 0.5f}, ReleaseAll{}};
  EXPECT_EQ(session->inputs, expected);
  // After arm (focus back) a release goes out again even without input in between.
  handler->focus_changed(false);
  EXPECT_EQ(session->inputs.size(), 4u);
  EXPECT_EQ(session->inputs.back(), InputEvent(ReleaseAll{}));
}

TEST_F(ViewerHandlerTest, ViewOnlyReleasesBeforeItsMessageAndRepeatsNothing) {
  handler->input(Button{MouseButton::middle, true, 0, 0});
  ASSERT_TRUE(handler->set_view_only(true));
  ASSERT_TRUE(handler->set_view_only(true));
  handler->input(PointerMove{0.1f, 0.1f});
  std::vector<std::string> expected = {"input", "input", "SetViewOnly { view_only: true }"};
  EXPECT_EQ(session->log, expected);
  EXPECT_EQ(session->inputs.back(), InputEvent(ReleaseAll{}));
  EXPECT_EQ(port->calls, std::vector<std::string>{"refresh s1"});
  ASSERT_TRUE(handler->set_view_only(false));
  handler->input(PointerMove{0.1f, 0.1f});
  EXPECT_EQ(session->inputs.back(), InputEvent(PointerMove{0.1f, 0.1f}));
}

TEST_F(ViewerHandlerTest, PauseAndResumeGateInput) {
  handler->on_control(Paused{"local_activity"});
  handler->on_control(Paused{"again"});
  handler->input(Text{"a"});
  EXPECT_FALSE(handler->can_input());
  handler->on_control(Resumed{});
  handler->input(Text{"b"});
  std::vector<InputEvent> expected = {ReleaseAll{}, Text{"b"}};
  EXPECT_EQ(session->inputs, expected);
  std::vector<std::string> refreshes = {"refresh s1", "refresh s1"};
  EXPECT_EQ(port->calls, refreshes);
}

TEST_F(ViewerHandlerTest, HostEndReasons) {
  struct Case {
    std::string sent, closed;
  };
  for (const Case& c :
       {Case{"user_disconnect", "host_disconnected"}, Case{"", "host_disconnected"},
        Case{"peer_disconnect", "host_disconnected"}, Case{"idle_timeout", "idle_timeout"}}) {
    SCOPED_TRACE(c.sent);
    auto s = std::make_shared<ScriptedSession>();
    auto h = std::make_shared<ViewerHandler>("x", false);
    ASSERT_TRUE(h->attach(s));
    h->on_control(End{c.sent});
    h->on_closed("later");  // a viewer ends once
    EXPECT_EQ(s->closed_with, std::vector<std::string>{c.closed});
    EXPECT_TRUE(s->controls.empty());  // no end goes back to the host
  }
}

TEST_F(ViewerHandlerTest, FinishSendsEndClosesAndLeavesActive) {
  handler->input(Key{49, true, 0});
  handler->finish("window_closed", true);
  std::vector<std::string> expected = {"input", "input", "End { reason: \"window_closed\" }",
                                       "close window_closed"};
  EXPECT_EQ(session->log, expected);
  EXPECT_FALSE(active("s1").has_value());
  EXPECT_EQ(active("s1").error().code, "window_closed");
  EXPECT_EQ(port->calls, std::vector<std::string>{"close s1"});
  EXPECT_EQ(handler->set_view_only(true).error().code, "window_closed");
  handler->input(Key{1, true, 0});
  EXPECT_EQ(session->inputs.size(), 2u);
}

TEST_F(ViewerHandlerTest, FinishWhileAnotherThreadSendsClosesAfterItsQueue) {
  // While the first send is in progress, another caller ends the viewer: its release_all is
  // queued behind the input, and the close waits for the sender to drain.
  session->on_send = [this] {
    handler->input(Text{"queued"});
    handler->finish("user_disconnect", true);
    EXPECT_TRUE(session->closed_with.empty());
  };
  handler->input(Text{"first"});
  std::vector<std::string> expected = {
      "input", "input", "input", "End { reason: \"user_disconnect\" }", "close user_disconnect"};
  EXPECT_EQ(session->log, expected);
  std::vector<InputEvent> inputs = {Text{"first"}, Text{"queued"}, ReleaseAll{}};
  EXPECT_EQ(session->inputs, inputs);
}

TEST_F(ViewerHandlerTest, SendErrorEndsTheViewerWithItsCode) {
  session->input_error = "channel_not_open";
  handler->input(Text{"a"});
  EXPECT_EQ(session->closed_with, std::vector<std::string>{"channel_not_open"});
  EXPECT_TRUE(session->controls.empty());
}

TEST_F(ViewerHandlerTest, ControlSendErrorsAndMissingSession) {
  session->control_error = "control_backpressure";
  EXPECT_EQ(handler->set_view_only(true).error().code, "control_backpressure");
  EXPECT_EQ(session->closed_with, std::vector<std::string>{"control_backpressure"});

  auto unbound = std::make_shared<ViewerHandler>("u", false);
  EXPECT_EQ(unbound->set_view_only(true).error().code, "remote_session_not_ready");
  EXPECT_FALSE(unbound->closed());
  unbound->select_display(3);
  EXPECT_TRUE(unbound->closed());
}

TEST_F(ViewerHandlerTest, SelectDisplayReleasesThenSends) {
  handler->input(Key{0, true, 0});
  handler->select_display(7);
  std::vector<std::string> expected = {"input", "input", "SelectDisplay { id: 7 }"};
  EXPECT_EQ(session->log, expected);
}

TEST_F(ViewerHandlerTest, AFifthWaitingFrameIsDroppedAndAsksForAKeyframe) {
  for (int i = 0; i < 5; ++i) {
    handler->on_video(EncodedFrame{});
  }
  EXPECT_EQ(port->frames.size(), 4u);
  EXPECT_EQ(session->keyframes, 1);
  port->frames.front()->frame_taken();
  handler->on_video(EncodedFrame{});
  EXPECT_EQ(port->frames.size(), 5u);
  EXPECT_EQ(session->keyframes, 1);
}

TEST_F(ViewerHandlerTest, StatsAndDisplaysReachTheWindowUntilTheEnd) {
  handler->on_stats(35, 4500, false);
  handler->on_displays({DisplayInfo{1, "a", 10, 10, 1, true}, DisplayInfo{2, "b", 1, 1, 1, false}});
  handler->on_closed("session_closed");
  handler->on_stats(1, 1, true);
  handler->on_video(EncodedFrame{});
  std::vector<std::string> expected = {"stats 35 4500 direct", "displays 2", "close s1"};
  EXPECT_EQ(port->calls, expected);
  EXPECT_TRUE(port->frames.empty());
}

TEST_F(ViewerHandlerTest, InputFromManyThreadsKeepsOneSenderAndLosesNothing) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        handler->input(Text{std::to_string(t) + ":" + std::to_string(i)});
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_EQ(session->inputs.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's events keep their order on the wire.
  std::vector<int> next(kThreads, 0);
  for (const auto& event : session->inputs) {
    const auto& text = std::get<Text>(event).text;
    int t = text[0] - '0';
    EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer
