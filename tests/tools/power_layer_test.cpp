// The power layer in process: the sleep assertion and the monitor thread, fed by a FIFO.

#include "tools/tidal-nook/power_layer.hpp"

#include <fcntl.h>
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

namespace quillmere::tidal_nook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    char tmpl[] = "/tmp/qm-power-layer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::mkfifo((dir_ / "events").c_str(), 0600), 0);
    // Held open by the test, so what it writes waits in the FIFO for the monitor.
    fifo_ = ::open((dir_ / "events").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_, 0);
    ::setenv("QUILLMERE_POWER_EVENTS", (dir_ / "events").c_str(), 1);
    ::setenv("QUILLMERE_POWER_ACKS", (dir_ / "acks").c_str(), 1);
    ::setenv("QUILLMERE_POWER_ROOT", (dir_ / "root").c_str(), 1);
    fs::create_directories(dir_ / "root/sys/class/power_supply/BAT0");
    std::ofstream(dir_ / "root/sys/class/power_supply/BAT0/type") << "Battery\n";
    fs::create_directories(dir_ / "root/proc/acpi/button/lid/LID0");
    std::ofstream(dir_ / "root/proc/acpi/button/lid/LID0/state") << "state:      closed\n";
  }
  void TearDown() override {
    macos_power_monitor_stop();
    ::close(fifo_);
    fs::remove_all(dir_);
  }
  void send(const std::string& lines) {
    ASSERT_EQ(::write(fifo_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  // The acknowledgements written so far, waiting until `expected` is there.
  std::string acks(const std::string& expected) {
    std::string text;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      std::ifstream in(dir_ / "acks");
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text == expected) {
        break;
      }
    }
    return text;
  }
  static std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  }

  fs::path dir_;
  int fifo_ = -1;
};

TEST_F(PowerLayer, OneAssertionIsHeldUntilReleased) {
  namespace power = mac::iokit_power;
  EXPECT_TRUE(macos_power_set_prevent_sleep(true, "first"));
  EXPECT_TRUE(macos_power_set_prevent_sleep(true, "second"));
  ASSERT_EQ(power::held_assertions().size(), 1u);
  EXPECT_EQ(power::held_assertions()[0].name, "first");
  EXPECT_EQ(power::held_assertions()[0].type, "PreventUserIdleSystemSleep");
  EXPECT_TRUE(macos_power_set_prevent_sleep(false, nullptr));
  EXPECT_TRUE(power::held_assertions().empty());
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
}

TEST_F(PowerLayer, MonitorDeliversMessagesAndAllowsSleepAfterTheCallback) {
  Recorder r;
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &r), 0);
  send("can-sleep 3\nwill-sleep 7\nbogus\ndid-wake\npower-source-changed\n");
  ASSERT_TRUE(r.wait_for(3));
  EXPECT_EQ(r.snapshot(),
            (std::vector<std::string>{"will-sleep lid closed", "did-wake", "source battery"}));
  EXPECT_EQ(acks("allow 3\nallow 7\n"), "allow 3\nallow 7\n");
  EXPECT_TRUE(macos_power_is_clamshell_closed());
  EXPECT_FALSE(macos_power_is_on_ac());
}

TEST_F(PowerLayer, MonitorWithoutCallbacksStillAllowsSleep) {
  ASSERT_EQ(macos_power_monitor_start(nullptr, nullptr), 0);
  send("will-sleep 9\n");
  EXPECT_EQ(acks("allow 9\n"), "allow 9\n");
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
  send("will-sleep 7\ndid-wake\n");
  ASSERT_TRUE(r.wait_for(1));
  EXPECT_EQ(acks("allow 7\n"), "allow 7\n");
  // A new start waits for the stopped monitor to finish, then runs.
  Recorder again;
  ASSERT_EQ(macos_power_monitor_start(&RECORDING, &again), 0);
  send("did-wake\n");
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
  send("did-wake\n");
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_TRUE(first.snapshot().empty());
}

TEST_F(PowerLayer, StartFailsWhenThePortCannotOpen) {
  ::setenv("QUILLMERE_POWER_EVENTS", (dir_ / "missing").c_str(), 1);
  Recorder r;
  EXPECT_EQ(macos_power_monitor_start(&RECORDING, &r), -1);
  ::setenv("QUILLMERE_POWER_EVENTS", (dir_ / "events").c_str(), 1);
  EXPECT_EQ(macos_power_monitor_start(&RECORDING, &r), 0);
}

}  // namespace
}  // namespace quillmere::tidal_nook
