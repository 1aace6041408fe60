// The I/O threads: work posted to one executor runs in order on one thread that is not the
// caller's, and successive executors spread over different threads.

#include "platform/runtime/io_thread.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(IoThread, PostedWorkRunsInOrderOnOneThreadPerExecutor) {
  auto executor = runtime::io_thread_executor();
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    asio::post(executor, [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (i == 199) {
        done.set_value();
      }
    });
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[i], i);
  }
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(IoThread, SuccessiveExecutorsUseEveryThreadInTurn) {
  std::set<std::thread::id> threads;
  for (unsigned i = 0; i < runtime::kIoThreads; ++i) {
    std::promise<std::thread::id> ran;
    asio::post(runtime::io_thread_executor(), [&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    threads.insert(id.get());
  }
  EXPECT_EQ(threads.size(), runtime::kIoThreads);
}

}  // namespace
