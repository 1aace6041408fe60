// The tap on a private X server: what our sink posts comes back typed and with its user data;
// what another client posts comes back with none.
#include "platform/mac/cg_event/tap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/platform/mac/screen_capture/xvfb.hpp"

// X11 last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mac::cg_event {
namespace {

struct Seen {
  std::uint32_t type;
  std::int64_t user_data;
};

class Recorder {
 public:
  static Event* callback(void*, std::uint32_t type, Event* event, void* self) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard lock(r->mutex_);
    r->seen_.push_back({type, event != nullptr ? event->user_data : -1});
    r->changed_.notify_all();
    return event;
  }
  std::vector<Seen> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(15), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

TEST(TapTest, PostedEventsComeBackTypedWithTheirUserData) {
  auto server = testing_support::Xvfb::start(320, 240);
  ASSERT_NE(server, nullptr);
  set_tap_display(server->name());
  set_event_sink(make_x11_sink(server->name()));

  Recorder recorder;
  std::atomic<bool> running{true};
  std::promise<bool> ready;
  std::thread runner([&] {
    auto tap = Tap::create(~std::uint64_t{0}, &Recorder::callback, &recorder);
    ready.set_value(tap != nullptr);
    while (tap && running.load() && tap->enabled()) {
      tap->run_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_TRUE(ready.get_future().get());

  auto posted = [](EventRef e, std::int64_t marker) {
    ASSERT_NE(e, nullptr);
    e->user_data = marker;
    ASSERT_TRUE(post(*e));
  };
  posted(create_mouse_event(kMouseMoved, {50, 60}, 0), 7);
  posted(create_mouse_event(kRightMouseDown, {50, 60}, 1), 8);
  posted(create_mouse_event(kRightMouseUp, {50, 60}, 1), 9);
  posted(create_scroll_wheel_event(ScrollUnit::line, 1, 0, 0), 10);
  posted(create_keyboard_event(0, true), 11);
  posted(create_keyboard_event(0, false), 12);

  Display* other = XOpenDisplay(server->name().c_str());
  ASSERT_NE(other, nullptr);
  XTestFakeButtonEvent(other, 2, True, CurrentTime);
  XTestFakeButtonEvent(other, 2, False, CurrentTime);
  XSync(other, False);

  const auto seen = recorder.wait_for(10);
  running.store(false);
  runner.join();
  XCloseDisplay(other);
  set_event_sink(nullptr);

  // A button is posted at its position, so a move comes first.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {
      {kMouseMoved, 7},     {kMouseMoved, 8},   {kRightMouseDown, 8}, {kMouseMoved, 9},
      {kRightMouseUp, 9},   {kScrollWheel, 10}, {kKeyDown, 11},       {kKeyUp, 12},
      {kOtherMouseDown, 0}, {kOtherMouseUp, 0}};
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].type, expected[i].first);
    EXPECT_EQ(seen[i].user_data, expected[i].second);
  }
}

TEST(TapTest, NoServerNoTapAndNoEvents) {
  set_tap_display(":");  // names no server
  EXPECT_EQ(Tap::create(~std::uint64_t{0}, &Recorder::callback, nullptr), nullptr);
  set_event_sink(make_x11_sink(":"));
  EXPECT_EQ(create_keyboard_event(0, true), nullptr);
  EXPECT_FALSE(is_process_trusted());
  set_event_sink(nullptr);
}

}  // namespace
}  // namespace mac::cg_event
