#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/mac/iokit_power/assertion.hpp"
#include "platform/mac/iokit_power/notification_port.hpp"
#include "platform/mac/iokit_power/power_source.hpp"
#include "platform/mac/iokit_power/run_loop.hpp"

namespace mac::iokit_power {
namespace {

namespace fs = std::filesystem;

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

TEST(PowerMessage, ParsesKnownLinesOnly) {
  struct Case {
    const char* line;
    PowerMessage message;
  };
  const std::vector<Case> cases = {
      {"will-sleep 7", {MessageKind::will_sleep, 7}},
      {"can-sleep 18446744073709551615", {MessageKind::can_sleep, UINT64_MAX}},
      {"did-wake", {MessageKind::has_powered_on, 0}},
      {"power-source-changed", {MessageKind::power_source_changed, 0}},
      {"will-sleep", {}},
      {"will-sleep x", {}},
      {"will-sleep 1 ", {}},
      {"can-sleep 18446744073709551616", {}},
      {"did-wake now", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_power_message(c.line), c.message);
  }
}

TEST(NotificationPort, ReadsLinesFromAFifoAndRecordsAllowances) {
  char tmpl[] = "/tmp/qm-power-port-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ASSERT_EQ(::mkfifo((dir / "events").c_str(), 0600), 0);
  ::setenv(POWER_EVENTS_ENV, (dir / "events").c_str(), 1);
  ::setenv(POWER_ACKS_ENV, (dir / "acks").c_str(), 1);
  auto port = NotificationPort::open();
  ASSERT_TRUE(port);
  EXPECT_TRUE((*port)->read_messages().empty());
  {
    std::ofstream writer(dir / "events");
    writer << "will-sleep 3\ndid-" << std::flush;
  }
  EXPECT_EQ((*port)->read_messages(), (std::vector<PowerMessage>{{MessageKind::will_sleep, 3}}));
  { std::ofstream(dir / "events") << "wake\n"; }
  EXPECT_EQ((*port)->read_messages(),
            (std::vector<PowerMessage>{{MessageKind::has_powered_on, 0}}));
  EXPECT_GE((*port)->fd(), 0);  // a writer closing is not the end of a FIFO
  (*port)->allow_power_change(3);
  (*port)->allow_power_change(4);
  std::ifstream acks(dir / "acks");
  std::string text((std::istreambuf_iterator<char>(acks)), {});
  EXPECT_EQ(text, "allow 3\nallow 4\n");

  ::setenv(POWER_EVENTS_ENV, (dir / "missing").c_str(), 1);
  EXPECT_EQ(NotificationPort::open().error().code, "io_error");
  ::unsetenv(POWER_EVENTS_ENV);
  ::unsetenv(POWER_ACKS_ENV);
  EXPECT_EQ((*NotificationPort::open())->fd(), -1);
  fs::remove_all(dir);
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

TEST(Assertions, AreHeldUntilReleased) {
  EXPECT_EQ(create_assertion("Other", ASSERTION_LEVEL_ON, "x"), std::nullopt);
  EXPECT_EQ(create_assertion(PREVENT_USER_IDLE_SYSTEM_SLEEP, 0, "x"), std::nullopt);
  auto id = create_assertion(PREVENT_USER_IDLE_SYSTEM_SLEEP, ASSERTION_LEVEL_ON, "task");
  ASSERT_TRUE(id);
  ASSERT_EQ(held_assertions().size(), 1u);
  EXPECT_EQ(held_assertions()[0].name, "task");
  EXPECT_TRUE(release_assertion(*id));
  EXPECT_FALSE(release_assertion(*id));
  EXPECT_TRUE(held_assertions().empty());
}

}  // namespace
}  // namespace mac::iokit_power
