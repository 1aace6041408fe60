#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/mac/iokit_power/assertion.hpp"
#include "platform/mac/iokit_power/notification_port.hpp"
#include "platform/mac/iokit_power/power_source.hpp"
#include "platform/mac/iokit_power/run_loop.hpp"
#include "tests/support/logind_mock.hpp"

namespace mac::iokit_power {
namespace {

namespace fs = std::filesystem;
using testing_support::holds_delay_lock;
using testing_support::InhibitorLock;
using testing_support::LogindMock;

class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-power-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv(POWER_ROOT_ENV, root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(POWER_ROOT_ENV);
    fs::remove_all(root_);
  }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text << "\n";
  }
  fs::path root_;
};

TEST_F(FakeTree, ProvidingSourceAndLidFollowTheFiles) {
  EXPECT_EQ(providing_power_source_type(), std::nullopt);
  EXPECT_EQ(lid_closed(), std::nullopt);
  put("sys/class/power_supply/BAT0/type", "Battery");
  put("sys/class/power_supply/BAT0/present", "1");
  put("sys/class/power_supply/AC/type", "Mains");
  put("sys/class/power_supply/AC/online", "0");
  EXPECT_EQ(providing_power_source_type(), BATTERY_POWER);
  put("sys/class/power_supply/AC/online", "1");
  EXPECT_EQ(providing_power_source_type(), AC_POWER);
  put("sys/class/power_supply/AC/online", "0");
  put("sys/class/power_supply/BAT0/present", "0");
  EXPECT_EQ(providing_power_source_type(), std::nullopt);
  put("proc/acpi/button/lid/LID0/state", "state:      closed");
  EXPECT_EQ(lid_closed(), true);
  put("proc/acpi/button/lid/LID0/state", "state:      open");
  EXPECT_EQ(lid_closed(), false);
}

// The messages that arrive on the port within the limit, waiting until `n` have come.
std::vector<PowerMessage> messages(NotificationPort& port, std::size_t n) {
  std::vector<PowerMessage> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < n && port.fd() >= 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{port.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    for (const PowerMessage& m : port.read_messages()) {
      out.push_back(m);
    }
  }
  return out;
}

TEST(NotificationPort, SleepWaitsForTheAllowanceAndWakeTakesANewDelayLock) {
  LogindMock logind;
  ASSERT_TRUE(logind.started());
  auto port = NotificationPort::open();
  ASSERT_TRUE(port) << port.error().detail;
  EXPECT_EQ(
      logind.inhibitors(),
      (std::vector<InhibitorLock>{{"sleep", "quillmere", "finishing work before sleep", "delay"}}));

  // Only logind's own announcement counts.
  ASSERT_TRUE(logind.spoof_sleep());
  ASSERT_TRUE(logind.sleep());
  EXPECT_EQ(messages(**port, 1), (std::vector<PowerMessage>{{MessageKind::will_sleep, 1}}));
  EXPECT_TRUE(holds_delay_lock(logind.inhibitors()));
  (*port)->allow_power_change(7);  // not this sleep's
  EXPECT_TRUE(holds_delay_lock(logind.inhibitors()));
  (*port)->allow_power_change(1);
  EXPECT_TRUE(logind.inhibitors_once([](const auto& l) { return l.empty(); }).empty());

  ASSERT_TRUE(logind.wake());
  EXPECT_EQ(messages(**port, 1), (std::vector<PowerMessage>{{MessageKind::has_powered_on, 0}}));
  EXPECT_TRUE(holds_delay_lock(logind.inhibitors()));
  port->reset();
  EXPECT_TRUE(logind.inhibitors_once([](const auto& l) { return l.empty(); }).empty());
}

TEST(NotificationPort, NeedsTheBusAndEndsWhenItGoes) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  EXPECT_EQ(NotificationPort::open().error().code, "io_error");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  LogindMock logind;
  ASSERT_TRUE(logind.started());
  auto port = NotificationPort::open();
  ASSERT_TRUE(port) << port.error().detail;
  ASSERT_TRUE(logind.drop_bus());
  EXPECT_TRUE(messages(**port, 1).empty());
  EXPECT_EQ((*port)->fd(), -1);
}

TEST(RunLoop, RunsObserversSourcesAndTimersUntilStopped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::shared_ptr<RunLoop> loop;
  std::vector<std::string> seen;  // written only on the loop thread until it is joined
  std::thread thread([&] {
    loop = RunLoop::current();
    loop->add_entry_observer([&] {
      seen.push_back("entered");
      (void)!::write(fds[1], "x", 1);
    });
    loop->add_source(fds[0], [&] {
      char c;
      (void)!::read(fds[0], &c, 1);
      seen.push_back("readable");
      loop->remove_source(fds[0]);
      loop->add_timer(std::chrono::milliseconds(1), [&] {
        seen.push_back("timer");
        loop->stop();
      });
    });
    loop->run();
  });
  thread.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"entered", "readable", "timer"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Assertions, HoldAnIdleLockUntilReleased) {
  LogindMock logind;
  ASSERT_TRUE(logind.started());
  EXPECT_EQ(create_assertion("Other", ASSERTION_LEVEL_ON, "x"), std::nullopt);
  EXPECT_EQ(create_assertion(PREVENT_USER_IDLE_SYSTEM_SLEEP, 0, "x"), std::nullopt);
  EXPECT_TRUE(logind.inhibitors().empty());
  auto id = create_assertion(PREVENT_USER_IDLE_SYSTEM_SLEEP, ASSERTION_LEVEL_ON, "task");
  ASSERT_TRUE(id);
  ASSERT_EQ(held_assertions().size(), 1u);
  EXPECT_EQ(held_assertions()[0].name, "task");
  EXPECT_EQ(logind.inhibitors(),
            (std::vector<InhibitorLock>{{"idle", "quillmere", "task", "block"}}));
  EXPECT_TRUE(release_assertion(*id));
  EXPECT_FALSE(release_assertion(*id));
  EXPECT_TRUE(held_assertions().empty());
  EXPECT_TRUE(logind.inhibitors_once([](const auto& l) { return l.empty(); }).empty());

  ASSERT_TRUE(logind.drop_bus());
  EXPECT_EQ(create_assertion(PREVENT_USER_IDLE_SYSTEM_SLEEP, ASSERTION_LEVEL_ON, "task"),
            std::nullopt);
  EXPECT_TRUE(held_assertions().empty());
}

}  // namespace
}  // namespace mac::iokit_power
