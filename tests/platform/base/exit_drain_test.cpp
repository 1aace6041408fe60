#include "platform/base/exit_drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One process-wide drain: the cases run in order within one test.
TEST(ExitDrain, EndsWorkThroughItsActionAndGivesUpOnWorkThatNeverEnds) {
  std::atomic<bool> stop{false};
  std::thread worker([live = std::make_shared<base::LiveWork>(), &stop] {
    while (!stop) {
      std::this_thread::sleep_for(1ms);
    }
  });
  int runs = 0;
  base::add_exit_action([&] {
    ++runs;
    stop = true;
  });
  EXPECT_TRUE(base::drain_before_exit(60s));
  worker.join();

  // Actions run once; work nobody ends is waited for only as long as the budget.
  auto stuck = std::make_unique<base::LiveWork>();
  EXPECT_FALSE(base::drain_before_exit(10ms));
  EXPECT_EQ(runs, 1);
  stuck.reset();
  EXPECT_TRUE(base::drain_before_exit(0s));
}

}  // namespace
