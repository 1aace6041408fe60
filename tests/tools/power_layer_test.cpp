// The power layer in process: the sleep assertion and the monitor thread, against a mock logind
// on a private system bus.

#include "tools/tidal-nook/power_layer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mac/iokit_power/assertion.hpp"
#include "tests/support/logind_mock.hpp"

namespace quillmere::tidal_nook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::holds_delay_lock;

// What the callbacks saw; any thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return events.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

Recorder* recorder(void* user_data) {
  return static_cast<Recorder*>(user_data);
}

const PowerCallbacks RECORDING = {
    [](bool lid, void* u) { recorder(u)->add(lid ? "will-sleep lid closed" : "will-sleep"); },
    [](void* u) { recorder(u)->add("did-wake"); },
    [](bool ac, void* u) { recorder(u)->add(ac ? "source ac" : "source battery"); },
};

class PowerLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logind_.started());
    char tmpl[] = "/tmp/qm-power-layer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("QUILLMERE_POWER_ROOT", (dir_ / "root").c_str(), 1);
    put("sys/class/power_supply/BAT0/type", "Battery");
    put("proc/acpi/button/lid/LID0/state", "state:      closed");
  }
  void TearDown() override {
    macos_power_monitor_stop();
    ::unsetenv("QUILLMERE_POWER_ROOT");
    fs::remove_all(dir_);
  }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories((dir_ / "root" / path).parent_path());
    std::ofstream(dir_ / "root" / path) << text << "\n";
  }
  // A started monitor has its delay lock before it announces anything.
  bool monitor_ready() { return holds_delay_lock(logind_.inhibitors_once(holds_delay_lock)); }
  bool sleep_allowed() {
    return !holds_delay_lock(
        logind_.inhibitors_once([](const auto& l) { return !holds_delay_lock(l); }));
  }
  static std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  }

  testing_support::LogindMock logind_;
  fs::path dir_;
};

TEST_F(PowerLayer, OneAssertionIsHeldUntilReleased) {
  namespace power = mac::iokit_power;
  EXPECT_TRUE(macos_power_set_prevent_sleep(true, "first"));
  EXPECT_TRUE(macos_power_set_prevent_sleep(true, "second"));
  ASSERT_EQ(power::held_assertions().size(), 1u);
  EXPECT_EQ(power::held_assertions()[0].name, "first");
  EXPECT_EQ(power::held_assertions()[0].type, "PreventUserIdleSystemSleep");
  EXPECT_EQ(logind_.inhibitors().size(), 1u);
  EXPECT_TRUE(macos_power_set_prevent_sleep(false, nullptr));
  EXPECT_TRUE(power::held_assertions().empty());
  EXPECT_TRUE(logind_.inhibitors_once([](const auto& l) { return l.empty(); }).empty());
  EXPECT_TRUE(macos_power_set_prevent_sleep(false, nullptr));

  for (const char* reason : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_TRUE(macos_power_set_prevent_sleep(true, reason));
    EXPECT_EQ(power::held_assertions().at(0).name, DEFAULT_ASSERTION_NAME);
    EXPECT_TRUE(macos_power_set_prevent_sleep(false, nullptr));
  }
  EXPECT_TRUE(macos_power_set_prevent_sleep(true, "\xff\xfe"));
  EXPECT_EQ(power::held_assertions().at(0).name, FALLBACK_ASSERTION_NAME);
  // Starting a monitor keeps the assertion; stopping it releases the assertion.
  Recorder r;
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &r), 0);
  EXPECT_EQ(power::held_assertions().size(), 1u);
  macos_power_monitor_stop();
  EXPECT_TRUE(power::held_assertions().empty());
  EXPECT_TRUE(logind_.inhibitors_once([](const auto& l) { return l.empty(); }).empty());
}

TEST_F(PowerLayer, MonitorDeliversMessagesAndAllowsSleepAfterTheCallback) {
  static testing_support::LogindMock* logind = &logind_;
  static Recorder r;
  const PowerCallbacks checking = {
      [](bool lid, void*) {
        r.add(lid ? "will-sleep lid closed" : "will-sleep");
        r.add(holds_delay_lock(logind->inhibitors()) ? "sleep waits" : "sleep did not wait");
      },
      [](void*) { r.add("did-wake"); },
      [](bool ac, void*) { r.add(ac ? "source ac" : "source battery"); },
  };
  ASSERT_EQ(macos_power_monitor_start(&checking, nullptr), 0);
  ASSERT_TRUE(monitor_ready());
  ASSERT_TRUE(logind_.sleep());
  ASSERT_TRUE(r.wait_for(2));
  EXPECT_TRUE(sleep_allowed());
  ASSERT_TRUE(logind_.wake());
  ASSERT_TRUE(r.wait_for(3));
  EXPECT_TRUE(monitor_ready());  // ready for the next sleep
  put("sys/class/power_supply/AC/type", "Mains");
  put("sys/class/power_supply/AC/online", "1");
  ASSERT_TRUE(r.wait_for(4));
  EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"will-sleep lid closed", "sleep waits",
                                                    "did-wake", "source ac"}));
  EXPECT_TRUE(macos_power_is_clamshell_closed());
  EXPECT_TRUE(macos_power_is_on_ac());
}

TEST_F(PowerLayer, MonitorWithoutCallbacksStillAllowsSleep) {
  ASSERT_EQ(macos_power_monitor_start(nullptr, nullptr), 0);
  ASSERT_TRUE(monitor_ready());
  ASSERT_TRUE(logind_.sleep());
  EXPECT_TRUE(sleep_allowed());
}

TEST_F(PowerLayer, StopFromInsideTheCallbackReturnsAndTheSleepIsStillAllowed) {
  static Recorder r;
  const PowerCallbacks stopping = {
      [](bool, void*) {
        macos_power_monitor_stop();
        r.add("stopped inside");
      },
      [](void*) { r.add("did-wake"); },
      nullptr,
  };
  ASSERT_EQ(macos_power_monitor_start(&stopping, nullptr), 0);
  ASSERT_TRUE(monitor_ready());
  ASSERT_TRUE(logind_.sleep());
  ASSERT_TRUE(r.wait_for(1));
  EXPECT_TRUE(sleep_allowed());
  ASSERT_TRUE(logind_.wake());
  // A new start waits for the stopped monitor to finish, then runs.
  Recorder again;
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &again), 0);
  ASSERT_TRUE(monitor_ready());
  ASSERT_TRUE(logind_.wake());
  ASSERT_TRUE(again.wait_for(1));
  EXPECT_EQ(r.snapshot(), std::vector<std::string>{"stopped inside"});
}

TEST_F(PowerLayer, SecondStartReplacesTheFirstMonitor) {
  const std::size_t before = thread_count();
  Recorder first;
  Recorder second;
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &first), 0);
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &second), 0);
  EXPECT_EQ(thread_count(), before + 1);
  // The first monitor's lock is gone with it: one lock, the second monitor's.
  EXPECT_EQ(logind_.inhibitors_once([](const auto& l) { return l.size() == 1; }).size(), 1u);
  ASSERT_TRUE(logind_.wake());
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_TRUE(first.snapshot().empty());
}

TEST_F(PowerLayer, StartNeedsTheBusAndAMonitorOutlivesIt) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  Recorder r;
  EXPECT_EQ(macos_power_monitor_start(&RECORDING, &r), -1);
  EXPECT_FALSE(macos_power_set_prevent_sleep(true, "no logind"));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind_.address().c_str(), 1);
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &r), 0);
  ASSERT_TRUE(macos_power_set_prevent_sleep(true, "held"));
  ASSERT_TRUE(logind_.drop_bus());
  // The monitor still watches the power source, and stops as usual.
  put("sys/class/power_supply/AC/type", "Mains");
  put("sys/class/power_supply/AC/online", "1");
  ASSERT_TRUE(r.wait_for(1));
  EXPECT_EQ(r.snapshot(), std::vector<std::string>{"source ac"});
  macos_power_monitor_stop();
  EXPECT_TRUE(mac::iokit_power::held_assertions().empty());
}

}  // namespace
}  // namespace quillmere::tidal_nook
