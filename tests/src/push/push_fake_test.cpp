// Headless runs: the push fake answers and produces the events.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::push {
namespace {

using framework::Value;
using framework::testing::Harness;

constexpr const char* kFake = "quillmere-native/push";

struct HeadlessPush : ::testing::Test {
  HeadlessPush() : h({native_module_entry()}) { EXPECT_TRUE(h.install(kFake)); }
  base::Json call(const char* fn) { return h.call("PushNative", fn, {})->to_json(); }
  Harness h;
};

TEST_F(HeadlessPush, PermissionAndRegistrationFollowTheScript) {
  EXPECT_EQ(call("permission"), (base::Json{{"status", "not_determined"}}));
  ASSERT_TRUE(h.call_fake(kFake, "permission", {"granted"}));
  EXPECT_EQ(call("permission"), (base::Json{{"status", "granted"}}));
  ASSERT_TRUE(h.call_fake(kFake, "register", {{{"status", "denied"}}}));
  EXPECT_EQ(call("register"), (base::Json{{"status", "denied"}}));
  EXPECT_EQ(call("permission"), (base::Json{{"status", "denied"}}));
  EXPECT_EQ(call("clearBadge"), (base::Json{{"ok", true}}));
  EXPECT_EQ(*h.call_fake(kFake, "badgeCleared", {}), 1);
  EXPECT_EQ(h.call_fake(kFake, "permission", {42}).error().code, "status");
  EXPECT_EQ(*h.call_fake(kFake, "calls", {}),
            (base::Json{"permission", "permission", "register", "permission", "clearBadge"}));
}

TEST_F(HeadlessPush, TapIsEitherDeliveredOrKeptForOneTake) {
  ASSERT_TRUE(h.call_fake(kFake, "open", {{{"thread", "t1"}}}));
  ASSERT_TRUE(h.call_fake(kFake, "open", {{{"thread", "t2"}, {"type", "mine"}}}));
  EXPECT_EQ(call("takePendingOpen"), (base::Json{{"thread", "t2"}, {"type", "mine"}}))
      << "only the second undelivered tap is kept";
  EXPECT_TRUE(call("takePendingOpen").is_null());

  auto listener = h.recording_function();
  ASSERT_TRUE(h.call("PushNative", "onEvent", {Value(listener)}));
  ASSERT_TRUE(h.call_fake(kFake, "open", {{{"thread", "t3"}, {"type", "mine"}}}));
  ASSERT_TRUE(h.call_fake(kFake, "token", {"tok"}));
  ASSERT_TRUE(h.call_fake(kFake, "token", {"tok2", "sandbox"}));
  ASSERT_TRUE(h.call_fake(kFake, "token_error", {"denied"}));
  ASSERT_TRUE(listener->wait_for(4));
  EXPECT_EQ(listener->json_values(),
            (std::vector<base::Json>{{{"thread", "t3"}, {"type", "open"}},
                                     {{"type", "token"}, {"token", "tok"}, {"env", "production"}},
                                     {{"type", "token"}, {"token", "tok2"}, {"env", "sandbox"}},
                                     {{"type", "token_error"}, {"error", "denied"}}}));
  EXPECT_TRUE(call("takePendingOpen").is_null()) << "a delivered tap is not kept";
  EXPECT_EQ(h.call_fake(kFake, "open", {"not an object"}).error().code, "unknown push action");
}

}  // namespace
}  // namespace quillmere::push
