#include "src/ssh_install/terminate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace quillmere::ssh_install {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class FakeClock final : public Clock {
 public:
  time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds d) override { now_ += d; }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point());
  }

 private:
  time_point now_{};
};

// A child that ends at the first check after the step named in `ends_after` ("interrupt",
// "SIGTERM", "SIGKILL"), and records every step with the fake time it happened.
class FakeChild final : public ChildControl {
 public:
  FakeChild(FakeClock& clock, std::string ends_after) : clock_(clock), ends_after_(ends_after) {}

  bool has_exited() override { return ended_; }
  bool stdin_open() const override { return stdin_open_; }
  void write_interrupt() override { step("interrupt"); }
  void close_stdin() override {
    stdin_open_ = false;
    step("close_stdin");
  }
  void signal_group(int signal) override { step(signal == SIGTERM ? "SIGTERM" : "SIGKILL"); }
  void wait() override {
    step("wait");
    ended_ = ended_ || ends_after_ == "SIGKILL";
  }

  std::vector<std::string> steps;

 private:
  void step(const std::string& name) {
    steps.push_back(name + "@" + std::to_string(clock_.elapsed().count()));
    if (name == ends_after_) {
      ended_ = true;
    }
  }

  FakeClock& clock_;
  std::string ends_after_;
  bool stdin_open_ = true;
  bool ended_ = false;
};

TEST(SshTerminate, Sequences) {
  struct Case {
    const char* name;
    bool graceful;
    const char* ends_after;
    std::vector<std::string> steps;
  };
  // The waits poll every 15 ms, so each limit is reached at the first multiple of 15 past it.
  const Case cases[] = {
      {"graceful, the interrupt suffices", true, "interrupt", {"interrupt@0"}},
      {"graceful, up to SIGTERM",
       true,
       "SIGTERM",
       {"interrupt@0", "close_stdin@600", "SIGTERM@600"}},
      {"graceful, up to SIGKILL",
       true,
       "SIGKILL",
       {"interrupt@0", "close_stdin@600", "SIGTERM@600", "SIGKILL@1410", "wait@1410"}},
      {"forced, SIGTERM suffices", false, "SIGTERM", {"close_stdin@0", "SIGTERM@0"}},
      {"forced, up to SIGKILL",
       false,
       "SIGKILL",
       {"close_stdin@0", "SIGTERM@0", "SIGKILL@510", "wait@510"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeChild child(clock, c.ends_after);
    terminate(child, clock, c.graceful);
    EXPECT_EQ(child.steps, c.steps);
    EXPECT_TRUE(child.has_exited());
  }
}

TEST(SshTerminate, NoInterruptWhenStdinIsClosed) {
  FakeClock clock;
  FakeChild child(clock, "SIGTERM");
  child.close_stdin();
  child.steps.clear();
  terminate(child, clock, true);
  EXPECT_THAT(child.steps, ElementsAre("close_stdin@600", "SIGTERM@600"));
}

TEST(SshTerminate, ExitedWithinChecksFirst) {
  FakeClock clock;
  FakeChild child(clock, "interrupt");
  child.write_interrupt();
  EXPECT_TRUE(exited_within(child, clock, 600ms));
  EXPECT_EQ(clock.elapsed(), 0ms);
}

}  // namespace
}  // namespace quillmere::ssh_install
