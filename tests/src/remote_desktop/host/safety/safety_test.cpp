#include "src/remote_desktop/host/safety/safety.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mac/screen_lock/screen_lock.hpp"
#include "src/remote_desktop/host/input/input.hpp"

namespace quillmere::remote_desktop::host::safety {
namespace {

namespace cg = mac::cg_event;

cg::Event event_of(std::uint32_t type, cg::Point at, std::int64_t dx = 0, std::int64_t dy = 0,
                   std::int64_t user_data = 0) {
  cg::Event e;
  e.type = type;
  e.location = at;
  e.delta_x = dx;
  e.delta_y = dy;
  e.user_data = user_data;
  return e;
}

TEST(ObserveTest, WhatCountsAsLocalInput) {
  struct Case {
    const char* name;
    cg::Event event;
    bool local;
  } cases[] = {
      {"move of 2 points", event_of(cg::kMouseMoved, {102, 100}, 2, 0), false},
      {"move of 3 points is still quiet", event_of(cg::kMouseMoved, {103, 100}, 3, 0), false},
      {"move of 4 points", event_of(cg::kMouseMoved, {104, 100}, 4, 0), true},
      {"2 point move with a delta of 5", event_of(cg::kMouseMoved, {102, 100}, 3, 4), true},
      {"marked jump", event_of(cg::kMouseMoved, {900, 900}, 800, 800, input::kInjectedEventMarker),
       false},
      {"marked click", event_of(cg::kLeftMouseDown, {100, 100}, 0, 0, input::kInjectedEventMarker),
       false},
      {"other marker value", event_of(cg::kKeyDown, {100, 100}, 0, 0, 1), true},
      {"click in place", event_of(cg::kLeftMouseDown, {100, 100}), true},
      {"key", event_of(cg::kKeyDown, {100, 100}), true},
      {"flags", event_of(cg::kFlagsChanged, {100, 100}), true},
      {"scroll", event_of(cg::kScrollWheel, {100, 100}), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Observer observer{cg::Point{100, 100}, [&] { ++calls; }};
    EXPECT_EQ(observe(nullptr, c.event.type, &c.event, &observer), &c.event);
    EXPECT_EQ(calls, c.local ? 1 : 0);
  }
}

TEST(ObserveTest, FirstMoveOnlySetsTheReferenceAndLocalInputMovesIt) {
  int calls = 0;
  Observer observer{std::nullopt, [&] { ++calls; }};
  auto first = event_of(cg::kMouseMoved, {10, 10});
  observe(nullptr, first.type, &first, &observer);
  EXPECT_EQ(calls, 0);
  auto far = event_of(cg::kMouseMoved, {20, 10}, 1, 0);
  observe(nullptr, far.type, &far, &observer);
  EXPECT_EQ(calls, 1);
  auto near = event_of(cg::kMouseMoved, {22, 10}, 2, 0);  // near the new reference
  observe(nullptr, near.type, &near, &observer);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(observe(nullptr, cg::kTapDisabledByTimeout, nullptr, &observer), nullptr);
}

TEST(MonitorTest, UnavailableTapFailsAtOnce) {
  cg::testing::set_tap_unavailable(true);
  // A start time-out far beyond the test's own: only the thread's report can end the wait.
  auto monitor = Monitor::start([] {}, [] {}, std::chrono::hours(1));
  cg::testing::set_tap_unavailable(false);
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().code, "local_monitor_unavailable");
}

class LockScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-lock-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "calls";
  }
  void TearDown() override {
    for (const char* v :
         {"QM_SCREEN_LOCK_COMMAND", "QM_SESSION_SUSPEND_COMMAND", "QM_DISPLAY_SLEEP_COMMAND"}) {
      unsetenv(v);
    }
    mac::screen_lock::testing::set_framework_absent(false);
    std::filesystem::remove_all(dir_);
  }

  // A command that records its name and arguments, then exits with `status`.
  void script(const char* variable, const std::string& name, int status) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log_.string()
                        << "'\nexit " << status << "\n";
    chmod(path.c_str(), 0700);
    setenv(variable, (path.string() + " --now").c_str(), 1);
  }
  std::string calls() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_, log_;
};

TEST_F(LockScreenTest, FallsBackStepByStep) {
  struct Case {
    const char* name;
    int lock, suspend;
    bool framework_absent;
    const char* expected;
  } cases[] = {
      {"lock works", 0, 0, false, "lock --now\n"},
      {"lock fails", 1, 0, false, "lock --now\nsuspend --now\n"},
      {"both fail", 1, 3, false, "lock --now\nsuspend --now\nsleep --now\n"},
      {"no framework", 0, 0, true, "suspend --now\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    script("QM_SCREEN_LOCK_COMMAND", "lock", c.lock);
    script("QM_SESSION_SUSPEND_COMMAND", "suspend", c.suspend);
    script("QM_DISPLAY_SLEEP_COMMAND", "sleep", 0);
    mac::screen_lock::testing::set_framework_absent(c.framework_absent);
    lock_screen();
    EXPECT_EQ(calls(), c.expected);
  }
}

TEST_F(LockScreenTest, MissingCommandsFallThroughWithoutFailing) {
  setenv("QM_SCREEN_LOCK_COMMAND", (dir_ / "absent").c_str(), 1);
  setenv("QM_SESSION_SUSPEND_COMMAND", (dir_ / "absent").c_str(), 1);
  script("QM_DISPLAY_SLEEP_COMMAND", "sleep", 1);
  lock_screen();
  EXPECT_EQ(calls(), "sleep --now\n");
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::safety
