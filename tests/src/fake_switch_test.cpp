// Fakes switch the whole process over for good, so these tests run apart from real-mode ones.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/fake/switch.hpp"
#include "src/registry.hpp"

namespace quillmere {
namespace {

using framework::testing::Harness;

TEST(FakeSwitch, MediaAndViewerFakesLeaveItOffEveryOtherSetsIt) {
  Harness h({native_module_entry()});
  ASSERT_TRUE(h.install("quillmere-native/media"));
  ASSERT_TRUE(h.install("quillmere-native/remote-desktop-viewer"));
  EXPECT_FALSE(fake::enabled());
  ASSERT_TRUE(h.install("quillmere-native/push"));
  EXPECT_TRUE(fake::enabled());
  ASSERT_TRUE(h.install("quillmere-native/push")) << "installing again is allowed";
  EXPECT_TRUE(fake::enabled());
}

TEST(FakeSwitch, EverySwitchingFakeSetsIt) {
  for (const char* name :
       {"quillmere-native/local_privacy", "quillmere-native/control", "quillmere-native/priv_auth",
        "quillmere-native/ssh_install", "quillmere-native/offline",
        "quillmere-native/remote-desktop-host", "quillmere-native/private-link"}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          Harness h({native_module_entry()});
          if (!h.install(name) || !fake::enabled()) {
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(FakeSwitch, UnknownActionsAnswerEachFakesOwnError) {
  Harness h({native_module_entry()});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quillmere-native/offline", "unknown fake action"},
      {"quillmere-native/priv_auth", "unknown fake action"},
      // The SSH fake checks the run id before the action name.
      {"quillmere-native/ssh_install", "no id"},
      {"quillmere-native/control", "unknown fake action"},
      // The viewer fake needs an open viewer before it looks at the action.
      {"quillmere-native/remote-desktop-viewer", "window_closed"},
      {"quillmere-native/media", "unknown media event"},
      {"quillmere-native/push", "unknown push action"},
      {"quillmere-native/private-link", "unknown private-link fake action"},
      {"quillmere-native/remote-desktop-host", "unknown_method"},
      {"quillmere-native/local_privacy", "unknown_method"},
  };
  for (const auto& [fake, error] : cases) {
    SCOPED_TRACE(fake);
    auto r = h.call_fake(fake, "no-such-action", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error);
  }
}

TEST(FakeSwitch, HostFakeAnswersStatusInHeadlessRuns) {
  Harness h({native_module_entry()});
  ASSERT_TRUE(h.install("quillmere-native/remote-desktop-host"));
  const base::Json expected = {{"permissions",
                                {{"screenRecording", "not_determined"},
                                 {"accessibility", "not_determined"},
                                 {"checkedAt", 0}}},
                               {"displays", base::Json::array()}};
  EXPECT_EQ(*h.call_fake("quillmere-native/remote-desktop-host", "status", {}), expected);
}

}  // namespace
}  // namespace quillmere
