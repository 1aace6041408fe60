#include "src/remote_desktop/host/session/controller.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/queue.hpp"
#include "tests/src/remote_desktop/host/session/scripted_host.hpp"

namespace quillmere::remote_desktop::host::session {
namespace {

using namespace std::chrono_literals;
using testing::Watch;

EncodedFrame frame(std::uint64_t ts, bool key) {
  return EncodedFrame{base::Bytes{0, 0, 0, 1, key ? std::uint8_t{0x65} : std::uint8_t{0x41}}, ts,
                      640, 480, key};
}

class HostController : public ::testing::Test {
 public:  // the case tables reach the fixture through a reference
  void SetUp() override { make(); }

  void TearDown() override {
    if (controller_) {
      controller_->close_if(std::nullopt, "test_over");
    }
  }

  void make(HostOptions options = {}, bool bound = true) {
    options.emit = [this](base::Json event) {
      watch_->update([&] { events_.push_back(std::move(event)); });
    };
    controller_ = RemoteHostController::create("t-1", std::move(options), host_);
    if (bound) {
      controller_->bind(session_);
    }
  }

  // Waits for the n-th event (1-based) and returns it.
  base::Json event(std::size_t n) {
    EXPECT_TRUE(watch_->wait([&] { return events_.size() >= n; })) << "no event " << n;
    std::lock_guard lock(watch_->mutex);
    return events_.size() >= n ? events_[n - 1] : base::Json{};
  }

  std::size_t event_count() {
    std::lock_guard lock(watch_->mutex);
    return events_.size();
  }

  std::vector<std::string> end_reasons() {
    std::lock_guard lock(watch_->mutex);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e["event"] == "end") {
        out.push_back(e["reason"]);
      }
    }
    return out;
  }

  // Starts and waits until frames may flow.
  std::shared_ptr<testing::CaptureRecord> start(bool view_only = false) {
    controller_->on_control(Start{view_only});
    auto started = event(1);
    EXPECT_EQ(started["event"], "start");
    std::lock_guard lock(watch_->mutex);
    return host_->captures.empty() ? nullptr : host_->captures.back();
  }

  void push(const std::shared_ptr<testing::CaptureRecord>& capture, FrameOrError item) {
    FrameSink sink;
    {
      std::lock_guard lock(watch_->mutex);
      sink = capture->sink;
    }
    sink(std::move(item));
  }

  bool wait_end() {
    return watch_->wait([&] {
      for (const auto& e : events_) {
        if (e["event"] == "end") {
          return true;
        }
      }
      return false;
    });
  }

  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::shared_ptr<testing::ScriptedHost> host_ = std::make_shared<testing::ScriptedHost>(watch_);
  std::shared_ptr<testing::ScriptedSession> session_ =
      std::make_shared<testing::ScriptedSession>(watch_);
  std::shared_ptr<RemoteHostController> controller_;
  std::vector<base::Json> events_;  // guarded by watch_->mutex
};

TEST_F(HostController, StartStreamsFramesThroughTheSession) {
  auto capture = start();
  ASSERT_TRUE(capture);
  EXPECT_EQ(event(1), (base::Json{{"event", "start"},
                                  {"transportId", "t-1"},
                                  {"displayId", 1},
                                  {"viewOnly", false},
                                  {"relayed", false},
                                  {"paused", false}}));
  {
    std::lock_guard lock(watch_->mutex);
    EXPECT_EQ(capture->display, 1u) << "the primary display by default";
    EXPECT_EQ(capture->rates, std::vector<std::uint32_t>{4'000'000});
    ASSERT_EQ(host_->banners.size(), 1u);
    EXPECT_EQ(host_->monitors.size(), 1u);
  }
  push(capture, frame(1, true));
  push(capture, frame(2, false));
  ASSERT_TRUE(watch_->wait([&] { return session_->video.size() == 2; }));
  {
    std::lock_guard lock(watch_->mutex);
    EXPECT_EQ(session_->video[0], frame(1, true));
    EXPECT_EQ(session_->video[1], frame(2, false));
  }
  controller_->on_keyframe_request();
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(capture->keyframe_requests, 1);
}

TEST_F(HostController, ConfiguredDisplayAndMissingPrimary) {
  controller_->close_if(std::nullopt, "x");
  watch_->update([&] { events_.clear(); });
  make(HostOptions{2});
  auto capture = start(true);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->display, 2u);
  EXPECT_EQ(event(1)["displayId"], 2);

  controller_->close_if(std::nullopt, "x");
  {
    std::lock_guard lock(watch_->mutex);
    host_->displays.clear();
    events_.clear();
  }
  make();
  controller_->on_control(Start{true});
  EXPECT_EQ(event(1)["reason"], "display_not_found");
}

TEST_F(HostController, BitRateFollowsTheLink) {
  struct Case {
    const char* name;
    std::uint32_t rtt, kbps;
    bool relayed;
    std::uint32_t expected;
  };
  // Each row starts from 4,000,000 bit/s.
  const Case cases[] = {
      {"direct, short round trip", 100, 2000, false, 3'475'000},
      {"long round trip cuts deeper even direct", 300, 2000, false, 3'325'000},
      {"relayed uses the middle factor", 50, 2000, true, 3'400'000},
      {"change under 5 percent ignored", 100, 4100, false, 4'000'000},
      {"huge estimate saturates then clamps", 10, 0xffffffff, false, 5'000'000},
      {"no estimate changes nothing", 10, 0, false, 4'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (controller_) {
      controller_->close_if(std::nullopt, "next");
    }
    make();
    controller_->on_stats(c.rtt, c.kbps, c.relayed);
    EXPECT_EQ(controller_->bitrate(), c.expected);
  }
}

TEST_F(HostController, RateReachesTheCaptureAndRelayChangeReports) {
  auto capture = start();
  controller_->on_stats(100, 2000, false);
  controller_->on_stats(100, 0, true);
  auto state = event(2);
  EXPECT_EQ(state["event"], "state");
  EXPECT_EQ(state["relayed"], true);
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(capture->rates, (std::vector<std::uint32_t>{4'000'000, 3'475'000}));
}

TEST_F(HostController, InputIsInjectedOnlyWhenControlAllowed) {
  const InputEvent move = PointerMove{0.5f, 0.5f};
  controller_->on_input(move);  // before streaming
  auto capture = start();
  controller_->on_input(move);
  controller_->on_input(Text{std::string(100, 'a')});  // rejected by the injection
  {
    std::lock_guard lock(watch_->mutex);
    ASSERT_EQ(host_->injected.size(), 1u);
    EXPECT_EQ(host_->injected[0].first, 1u);
  }
  controller_->on_control(SetViewOnly{true});
  EXPECT_EQ(event(2)["viewOnly"], true);
  controller_->on_input(move);
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(host_->injected.size(), 1u);
}

TEST_F(HostController, ViewOnlySessionNeverPausesAndReopensForControl) {
  auto capture = start(true);
  {
    std::lock_guard lock(watch_->mutex);
    EXPECT_TRUE(host_->monitors.empty()) << "no monitor in view-only sessions";
  }
  controller_->on_local_input();
  EXPECT_EQ(event_count(), 1u);

  auto before = controller_->generation();
  controller_->on_control(SetViewOnly{false});
  auto state = event(2);
  EXPECT_EQ(state["event"], "state");
  EXPECT_EQ(state["viewOnly"], false);
  EXPECT_GT(controller_->generation(), before);
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(host_->monitors.size(), 1u);
  EXPECT_TRUE(capture->stopped);
}

TEST_F(HostController, LocalInputPausesUntilThreeQuietSeconds) {
  auto capture = start();
  std::function<void()> local;
  {
    std::lock_guard lock(watch_->mutex);
    local = host_->monitors.at(0).on_local_input;
  }
  controller_->on_input(Button{MouseButton::left, true, 0.1f, 0.1f});
  local();
  auto paused = event(2);
  EXPECT_EQ(paused["paused"], true);
  controller_->on_input(PointerMove{0.2f, 0.2f});  // dropped while paused
  auto after_local = Clock::now();
  EXPECT_TRUE(controller_->tick(after_local + 2500ms));
  EXPECT_EQ(event_count(), 2u);
  local();  // restarts the wait
  auto last_local = Clock::now();
  EXPECT_TRUE(controller_->tick(last_local + 3100ms));
  EXPECT_EQ(event(3)["paused"], false);
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(host_->injected.size(), 1u);
  EXPECT_EQ(host_->releases, 1) << "the held button is released when pausing";
  ASSERT_EQ(session_->controls.size(), 2u);
  EXPECT_EQ(session_->controls[0], RemoteControl{Paused{"local_input"}});
  EXPECT_EQ(session_->controls[1], RemoteControl{Resumed{}});
  EXPECT_EQ(host_->banners.at(0).updates.back(), std::make_pair(false, false));
}

TEST_F(HostController, HeldInputReleasedAfterPeerSilence) {
  start();
  controller_->on_input(Button{MouseButton::left, true, 0.1f, 0.1f});
  auto pressed = Clock::now();
  EXPECT_TRUE(controller_->tick(pressed + 1500ms));
  {
    std::lock_guard lock(watch_->mutex);
    EXPECT_EQ(host_->releases, 0);
  }
  EXPECT_TRUE(controller_->tick(pressed + 2000ms));
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(host_->releases, 1);
}

TEST_F(HostController, IdleLimitIgnoresStatistics) {
  start();
  controller_->on_stats(50, 2000, false);
  EXPECT_FALSE(controller_->tick(Clock::now() + 901s));
  EXPECT_EQ(end_reasons(), std::vector<std::string>{"idle_timeout"});
  std::lock_guard lock(watch_->mutex);
  EXPECT_EQ(session_->closes, std::vector<std::string>{"idle_timeout"});
  EXPECT_EQ(host_->locks, 1) << "a session that streamed locks the screen";
}

TEST_F(HostController, EndReasons) {
  struct Case {
    const char* name;
    std::function<void(HostController&)> act;
    const char* reason;
    bool streamed;
  };
  const Case cases[] = {
      {"peer End", [](auto& t) { t.controller_->on_control(End{"bye"}); }, "user_disconnect", true},
      {"session revoked", [](auto& t) { t.controller_->on_closed("auth_revoked"); }, "auth_revoked",
       true},
      {"session closed otherwise", [](auto& t) { t.controller_->on_closed("ice_failed"); },
       "peer_lost", true},
      {"second Start", [](auto& t) { t.controller_->on_control(Start{false}); },
       "invalid_session_state", true},
      {"send_video fails",
       [](auto& t) {
         t.watch_->update([&] { t.session_->video_error = "video_backpressure"; });
         t.push(t.host_->captures.back(), frame(1, true));
       },
       "peer_lost", true},
      {"capture error through the sink",
       [](auto& t) { t.push(t.host_->captures.back(), std::string("capture_stopped")); },
       "capture_stopped", true},
      {"keyframe request fails",
       [](auto& t) {
         t.watch_->update([&] { t.host_->captures.back()->keyframe_error = "vt_error_-1"; });
         t.controller_->on_keyframe_request();
       },
       "error", true},
      {"tap lost",
       [](auto& t) {
         std::function<void()> lost;
         {
           std::lock_guard lock(t.watch_->mutex);
           lost = t.host_->monitors.back().on_tap_lost;
         }
         lost();
       },
       "auth_revoked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->close_if(std::nullopt, "next");
    watch_->update([&] {
      events_.clear();
      session_->closes.clear();
      session_->video_error.clear();
      host_->locks = 0;
    });
    make();
    start();
    c.act(*this);
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(end_reasons(), std::vector<std::string>{c.reason});
    ASSERT_TRUE(watch_->wait([&] { return !session_->closes.empty(); }));
    std::lock_guard lock(watch_->mutex);
    EXPECT_EQ(session_->closes, std::vector<std::string>{c.reason});
    EXPECT_TRUE(host_->captures.back()->stopped);
    EXPECT_TRUE(host_->banners.back().hidden);
    EXPECT_EQ(host_->locks, c.streamed ? 1 : 0);
  }
}

TEST_F(HostController, OpenFailuresEndBeforeStreaming) {
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedHost&)> script;
    bool view_only;
    const char* reason;
  };
  const Case cases[] = {
      {"display gone", [](auto& h) { h.open_errors[1] = "display_not_found"; }, true,
       "display_not_found"},
      {"no screen recording", [](auto& h) { h.open_errors[1] = "screen_recording_denied"; }, true,
       "screen_recording_denied"},
      {"no accessibility for control", [](auto& h) { h.accessibility = false; }, false,
       "accessibility_denied"},
      {"banner refused", [](auto& h) { h.banner_error = "banner_unavailable"; }, true,
       "banner_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (controller_) {
      controller_->close_if(std::nullopt, "next");
    }
    watch_->update([&] { events_.clear(); });
    host_ = std::make_shared<testing::ScriptedHost>(watch_);
    c.script(*host_);
    make();
    controller_->on_control(Start{c.view_only});
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(end_reasons(), std::vector<std::string>{c.reason});
    std::lock_guard lock(watch_->mutex);
    EXPECT_EQ(host_->locks, 0) << "nothing streamed, nothing to lock";
  }
}

TEST_F(HostController, FrameBeforeBindEndsWithChannelClosed) {
  controller_.reset();
  make({}, false);
  auto capture = start(true);
  push(capture, frame(1, true));
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(end_reasons(), std::vector<std::string>{"channel_closed"});
}

TEST_F(HostController, SelectDisplayStartsANewGenerationAndTheOldOneGoesStale) {
  EXPECT_EQ(controller_->select_display(2).error().code, "invalid_session_state");
  auto first = start();
  auto old_generation = controller_->generation();
  ASSERT_TRUE(controller_->select_display(2));
  auto state = event(2);
  EXPECT_EQ(state["event"], "state");
  EXPECT_EQ(state["displayId"], 2);
  EXPECT_GT(controller_->generation(), old_generation);

  std::function<void()> old_disconnect;
  std::shared_ptr<testing::CaptureRecord> second;
  {
    std::lock_guard lock(watch_->mutex);
    EXPECT_TRUE(first->stopped);
    EXPECT_TRUE(host_->banners.at(0).hidden);
    EXPECT_EQ(host_->monitors.size(), 1u) << "the monitor carries over";
    old_disconnect = host_->banners.at(0).on_disconnect;
    second = host_->captures.back();
  }
  old_disconnect();                             // a late banner action of the old generation
  push(first, std::string("capture_stopped"));  // a late error of the old capture
  EXPECT_FALSE(controller_->closed());

  push(second, frame(5, true));
  ASSERT_TRUE(watch_->wait([&] { return session_->video.size() == 1; }));
  std::function<void()> disconnect;
  {
    std::lock_guard lock(watch_->mutex);
    disconnect = host_->banners.back().on_disconnect;
  }
  disconnect();
  EXPECT_EQ(end_reasons(), std::vector<std::string>{"user_disconnect"});
  EXPECT_EQ(controller_->select_display(1).error().code, "invalid_session_state");
}

TEST_F(HostController, FailedReopenLeavesTheRunningStreamAlone) {
  auto capture = start();
  watch_->update([&] { host_->open_errors[2] = "display_not_found"; });
  EXPECT_EQ(controller_->select_display(2).error().code, "display_not_found");
  controller_->on_control(SelectDisplay{2});  // the peer's error is ignored
  EXPECT_FALSE(controller_->closed());
  push(capture, frame(1, true));
  EXPECT_TRUE(watch_->wait([&] { return session_->video.size() == 1; }));
}

TEST_F(HostController, ListDisplaysAnswersFromTheMainQueue) {
  controller_->on_control(ListDisplays{});
  EXPECT_EQ(dispatch::drain_main_queue(), 1u);
  std::lock_guard lock(watch_->mutex);
  ASSERT_EQ(session_->displays.size(), 1u);
  EXPECT_EQ(session_->displays[0].size(), 2u);
}

TEST_F(HostController, CloseHappensOnce) {
  start();
  controller_->close_if(std::nullopt, "first");
  controller_->close_if(std::nullopt, "second");
  EXPECT_TRUE(controller_->closed());
  EXPECT_EQ(end_reasons(), std::vector<std::string>{"first"});
  controller_->on_control(Start{false});
  controller_->on_input(PointerMove{});
  EXPECT_EQ(event_count(), 2u);
}

TEST_F(HostController, ThreadsDoNotKeepTheControllerAlive) {
  // Tells the watch when the controller (which owns its options) is destroyed.
  struct Goodbye {
    std::shared_ptr<Watch> watch;
    bool& gone;
    ~Goodbye() {
      watch->update([&] { gone = true; });
    }
  };
  bool gone = false;
  std::shared_ptr<Goodbye> goodbye(new Goodbye{watch_, gone});
  HostOptions options;
  options.emit = [goodbye](base::Json) {};
  goodbye.reset();
  controller_ = RemoteHostController::create("t-2", std::move(options), host_);
  controller_->bind(session_);
  controller_->on_control(Start{false});
  ASSERT_TRUE(watch_->wait([&] { return !host_->captures.empty(); }));
  controller_.reset();  // streaming and tick threads still run, holding it only weakly
  EXPECT_TRUE(watch_->wait([&] { return gone; }));
}

TEST(FrameMailbox, DropsNonKeyFramesWhenFullUntilTheNextKeyframe) {
  FrameMailbox mailbox;
  mailbox.push(frame(1, true));
  mailbox.push(frame(2, false));
  mailbox.push(frame(3, false));
  mailbox.push(frame(4, false));  // full: dropped, keyframe wanted
  mailbox.push(frame(5, false));  // dropping
  EXPECT_EQ(mailbox.queued(), 3u);
  EXPECT_EQ(mailbox.take().kind, FrameMailbox::Item::Kind::keyframe_needed);
  EXPECT_EQ(mailbox.take().frame.timestamp_us, 1u);
  mailbox.push(frame(6, false));  // still dropping
  mailbox.push(frame(7, true));   // flushes the backlog
  auto next = mailbox.take();
  EXPECT_EQ(next.frame.timestamp_us, 7u);
  EXPECT_EQ(mailbox.queued(), 0u);

  mailbox.push(frame(8, false));
  mailbox.push(std::string("vt_error_-12902"));
  mailbox.push(frame(9, true));  // refused once closed
  auto error = mailbox.take();
  EXPECT_EQ(error.kind, FrameMailbox::Item::Kind::error);
  EXPECT_EQ(error.error, "vt_error_-12902");
  EXPECT_EQ(mailbox.queued(), 0u);
}

TEST(FrameMailbox, CloseWakesTheTaker) {
  auto mailbox = std::make_shared<FrameMailbox>();
  std::thread closer([mailbox] { mailbox->close(); });
  EXPECT_EQ(mailbox->take().kind, FrameMailbox::Item::Kind::closed);
  closer.join();
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::session
