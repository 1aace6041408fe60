// The class as this platform answers it: no push service.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/events.hpp"
#include "src/registry.hpp"

namespace quillmere::push {
namespace {

using framework::Value;
using framework::testing::Harness;

TEST(PushNative, AnswersUnsupportedEveryTime) {
  Harness h({native_module_entry()});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h.call("PushNative", "permission", {})->to_json(),
              (base::Json{{"status", "unsupported"}}));
    EXPECT_EQ(h.call("PushNative", "register", {})->to_json(),
              (base::Json{{"status", "unsupported"}}));
    EXPECT_EQ(h.call("PushNative", "clearBadge", {})->to_json(), (base::Json{{"ok", false}}));
    EXPECT_TRUE(h.call("PushNative", "takePendingOpen", {})->is_null());
  }
  auto listener = h.recording_function();
  auto stop = h.call("PushNative", "onEvent", {Value(listener)});
  ASSERT_TRUE(stop && stop->is_function());
  EXPECT_EQ(EVENTS.listener_count(), 1u);
  stop->as_function()->call({});
  EXPECT_EQ(EVENTS.listener_count(), 0u);
}

}  // namespace
}  // namespace quillmere::push
