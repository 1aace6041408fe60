// The monitor on a private X server: input from another client counts as local, our own
// marked injections do not, and losing the server ends the tap.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "src/remote_desktop/host/input/input.hpp"
#include "src/remote_desktop/host/safety/safety.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"

// X11 last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillmere::remote_desktop::host::safety {
namespace {

namespace cg = mac::cg_event;

class Counter {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class MonitorX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::Xvfb::start(640, 480);
    ASSERT_NE(server_, nullptr);
    cg::set_tap_display(server_->name());
    cg::set_event_sink(cg::make_x11_sink(server_->name()));
    local_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(local_, nullptr);
    XSetIOErrorExitHandler(
        local_, [](Display*, void*) {}, nullptr);
  }
  void TearDown() override {
    if (monitor_) {
      monitor_->running->store(false, std::memory_order_release);
      EXPECT_TRUE(monitor_->wait_stopped(std::chrono::seconds(10)));
    }
    cg::set_event_sink(nullptr);
    if (local_ != nullptr) {
      XCloseDisplay(local_);
    }
  }

  void start_monitor() {
    auto started = Monitor::start([this] { local_input_.bump(); }, [this] { lost_.bump(); });
    ASSERT_TRUE(started) << started.error().code;
    monitor_ = std::move(*started);
  }
  // A key press and release typed by another X client.
  void local_key() {
    const KeyCode code = XKeysymToKeycode(local_, XK_a);
    XTestFakeKeyEvent(local_, code, True, CurrentTime);
    XTestFakeKeyEvent(local_, code, False, CurrentTime);
    XSync(local_, False);
  }

  std::unique_ptr<testing_support::Xvfb> server_;
  Display* local_ = nullptr;
  std::optional<Monitor> monitor_;
  Counter local_input_, lost_;
};

TEST_F(MonitorX11Test, LocalInputCountsAndInjectedInputDoesNot) {
  start_monitor();
  input::Input held;
  const input::Bounds bounds{0, 0, 640, 480};
  const auto now = input::Clock::now();
  for (const InputEvent& event :
       {InputEvent{PointerMove{0.9f, 0.9f}},
        InputEvent{Button{MouseButton::left, true, 0.1f, 0.1f}},
        InputEvent{Button{MouseButton::left, false, 0.1f, 0.1f}}, InputEvent{Key{0, true, 0}},
        InputEvent{Key{0, false, 0}}, InputEvent{Scroll{0, 3, false}}, InputEvent{Text{"hi"}}}) {
    ASSERT_TRUE(input::inject(held, bounds, event, now));
  }
  // The local key press and release come after all injected events: once they are seen, the
  // injected ones have been seen too.
  local_key();
  ASSERT_TRUE(local_input_.wait_for(2));
  EXPECT_EQ(local_input_.count(), 2);

  XTestFakeMotionEvent(local_, -1, 10, 10, CurrentTime);
  XSync(local_, False);
  EXPECT_TRUE(local_input_.wait_for(3));
  EXPECT_EQ(lost_.count(), 0);
}

TEST_F(MonitorX11Test, LosingTheServerEndsTheTap) {
  start_monitor();
  server_.reset();
  EXPECT_TRUE(lost_.wait_for(1));
  EXPECT_TRUE(monitor_->wait_stopped(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::safety
