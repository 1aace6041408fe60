// Headless runs: the host class answers from its fake without touching the system.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "tests/src/remote_desktop/host/mod/host_set.hpp"

namespace quillmere::remote_desktop::host {
namespace {

using testing::host_set;

using framework::Value;
using framework::testing::Harness;

TEST(HeadlessHostClass, AnswersWithoutTheSystem) {
  Harness h({host_set()});
  ASSERT_TRUE(h.install("quillmere-native/remote-desktop-host"));
  constexpr const char* kClass = "RemoteDesktopHostNative";
  auto status = h.call(kClass, "status", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_json(), (base::Json{{"permissions",
                                            {{"screenRecording", "not_determined"},
                                             {"accessibility", "not_determined"},
                                             {"checkedAt", 0}}},
                                           {"displays", base::Json::array()}}));
  EXPECT_TRUE(h.call(kClass, "permission", {Value("anything"), Value(true)}));
  EXPECT_EQ(h.call(kClass, "authenticate", {Value("x"), Value("y")}).error().message,
            "auth_cancelled");
  EXPECT_EQ(h.call(kClass, "attach", {Value("t"), Value(0)}).error().message,
            "remote_session_not_ready");
  // These never consult the fake switch.
  EXPECT_EQ(h.call(kClass, "selectDisplay", {Value("t"), Value(1)}).error().message, "no_session");
  EXPECT_TRUE(h.call(kClass, "disconnect", {Value("t"), Value("bye")}));
}

}  // namespace
}  // namespace quillmere::remote_desktop::host
