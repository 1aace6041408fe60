#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_runtime.hpp"
#include "platform/runtime/unbounded.hpp"

namespace runtime {
namespace {

// Runs a coroutine to completion on the shared runtime and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(executor(), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      std::rethrow_exception(e);
    }
    done.set_value(std::move(value));
  });
  return done.get_future().get();
}

TEST(Unbounded, DeliversEveryProducersValuesInOrderThenEnds) {
  auto [tx, rx] = unbounded<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(tx.send(p * 1000 + i));
      }
    });
  }
  { auto drop = std::move(tx); }
  for (auto& t : producers) {
    t.join();
  }
  auto received = run([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) {
      out.push_back(*v);
    }
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(received.size(), 4000u);
  std::vector<int> last(4, -1);
  for (int v : received) {
    EXPECT_GT(v % 1000, last[v / 1000]) << "per-producer order";
    last[v / 1000] = v % 1000;
  }
}

TEST(Unbounded, ReceiverWakesWhenValueArrivesFromAnotherThread) {
  auto [tx, rx] = unbounded<std::string>();
  std::thread later([tx = std::move(tx)] {
    std::this_thread::yield();
    tx.send("hello");
  });
  auto v = run([](Receiver<std::string> rx) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  later.join();
  EXPECT_EQ(v, "hello");
}

TEST(Unbounded, WeakSenderNeitherKeepsOpenNorRevivesAClosedChannel) {
  auto [tx, rx] = unbounded<int>();
  WeakSender<int> weak = tx.downgrade();
  ASSERT_TRUE(weak.upgrade());
  EXPECT_FALSE(rx.is_closed());
  tx.send(1);
  { auto drop = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.try_recv(), 1) << "queued values survive the close";
}

TEST(Unbounded, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded<int>();
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Oneshot, DroppedSenderIsObservable) {
  auto [tx, rx] = oneshot<int>();
  { auto drop = std::move(tx); }
  auto v = run([](OneshotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  EXPECT_FALSE(v);
}

TEST(Oneshot, ValueCrossesThreadsAndSendToAGoneReceiverFails) {
  {
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send(5); });
    auto v = run([](OneshotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    t.join();
    EXPECT_EQ(v, 5);
  }
  auto [tx, rx] = oneshot<int>();
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(Semaphore, PermitsAreOwnedAndReturnedWhenDropped) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<Permit> moved;
  moved.push_back(std::move(*a));
  a.reset();
  EXPECT_EQ(sem.available(), 0u) << "a moved permit stays taken";
  moved.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, WaiterResumesWhenAPermitIsReleased) {
  Semaphore sem(1);
  auto held = std::make_optional(*sem.try_acquire());
  std::promise<void> acquired;
  asio::co_spawn(
      executor(),
      [&]() -> asio::awaitable<void> {
        { Permit p = co_await sem.acquire(); }
        acquired.set_value();
      },
      asio::detached);
  auto future = acquired.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  held.reset();
  future.get();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SpawnBlocking, ReturnsTheWorkResultWithoutBlockingTheCaller) {
  auto v = run(
      []() -> asio::awaitable<int> { co_return co_await spawn_blocking([] { return 6 * 7; }); }());
  EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace runtime
