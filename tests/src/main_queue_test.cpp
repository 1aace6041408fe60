#include "src/main_queue.hpp"

#include <gtest/gtest.h>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/testing/harness.hpp"

namespace quillmere {
namespace {

using framework::AsyncBody;
using framework::SystemServices;
using framework::Value;

AsyncBody on_main(SystemServices, std::string mode) {
  if (mode == "drop") {
    // The work is destroyed unrun once it is queued; the caller must see "unavailable".
    dispatch::main_queue().async([] { dispatch::discard_main_queue(); });
  }
  auto work = [mode]() -> base::Result<std::string> {
    if (!dispatch::is_main_thread()) {
      return base::fail(base::Error{"wrong_thread"});
    }
    if (mode == "fail") {
      return base::fail(base::Error{"permission_denied"});
    }
    return std::string("ran:") + mode;
  };
  auto r = co_await main_queue<std::string>(std::move(work));
  if (!r) {
    co_return base::fail(r.error());
  }
  co_return Value(*r);
}

framework::UiSet test_set() {
  framework::UiSet set("main-queue-test");
  set.add_class(
      {"Bridge", {framework::async_function<std::string>("Bridge", "run", {"mode"}, on_main)}});
  return set;
}

TEST(MainQueueBridge, ReturnsWhatTheMainThreadWorkYielded) {
  framework::testing::Harness h({test_set()});
  EXPECT_EQ(h.call("Bridge", "run", {Value("ok")}), Value("ran:ok"));
  auto failed = h.call("Bridge", "run", {Value("fail")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "permission_denied");
}

TEST(MainQueueBridge, DroppedWorkIsUnavailable) {
  framework::testing::Harness h({test_set()});
  auto r = h.call("Bridge", "run", {Value("drop")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unavailable");
}

}  // namespace
}  // namespace quillmere
