#include "platform/dispatch/queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace dispatch {
namespace {

TEST(MainQueue, RunsJobsInSubmissionOrderOnTheMainThread) {
  bind_main_thread();
  std::vector<int> order;
  bool all_on_main = true;
  std::thread submitter([&] {
    for (int i = 0; i < 5; ++i) {
      main_queue().async([&, i] {
        order.push_back(i);
        all_on_main = all_on_main && is_main_thread();
      });
    }
    main_queue().async([] { stop_main_queue(); });
  });
  submitter.join();
  run_main_queue();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_on_main);
}

TEST(MainQueue, DelayedJobWaitsAndDiscardedJobsDieUnrun) {
  bind_main_thread();
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  main_queue().async([marker = std::move(marker)] { *marker = 1; });
  discard_main_queue();
  EXPECT_TRUE(watch.expired()) << "discarded work and its captures are destroyed";

  bool ran = false;
  main_queue().after(std::chrono::milliseconds(30), [&] {
    ran = true;
    stop_main_queue();
  });
  EXPECT_EQ(drain_main_queue(), 0u) << "not due yet";
  run_main_queue();
  EXPECT_TRUE(ran);
}

TEST(SerialQueue, RunsJobsOneAtATimeInOrderOffTheCallingThread) {
  auto queue = make_serial_queue("quillmere.test");
  EXPECT_EQ(queue->label(), "quillmere.test");
  std::mutex mutex;
  std::vector<int> order;
  std::promise<std::thread::id> done;
  for (int i = 0; i < 100; ++i) {
    queue->async([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  queue->after(std::chrono::milliseconds(1), [&] { done.set_value(std::this_thread::get_id()); });
  EXPECT_NE(done.get_future().get(), std::this_thread::get_id());
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(SerialQueue, AJobMayDropTheLastReferenceToItsQueue) {
  auto queue = make_serial_queue("quillmere.test.self");
  std::promise<void> done;
  auto* raw = queue.get();
  raw->async([queue = std::move(queue), &done]() mutable {
    queue.reset();
    done.set_value();
  });
  done.get_future().get();
}

TEST(GlobalQueue, RunsImmediateAndDelayedWork) {
  std::promise<void> now;
  std::promise<void> later;
  global_queue().async([&] { now.set_value(); });
  global_queue().after(std::chrono::milliseconds(5), [&] { later.set_value(); });
  now.get_future().get();
  later.get_future().get();
}

}  // namespace
}  // namespace dispatch
