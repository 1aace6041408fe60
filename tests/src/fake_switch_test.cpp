// Fakes switch the whole process over for good, so these tests run apart from real-mode ones.
#include <gtest/gtest.h>

#include <filesystem>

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

// The value or the error code a call settles with, as one JSON value.
base::Json settled(const framework::Settled& r) {
  return r ? r->to_json() : base::Json{{"error", r.error().message}};
}

TEST(FakeSwitch, TheCallAfterAnInstallAnswersFromTheFakes) {
  using framework::Value;
  ASSERT_FALSE(fake::enabled()) << "this test needs a process of its own";
  struct Case {
    const char* cls;
    const char* fn;
    std::vector<Value> args;
    base::Json real, headless;
  };
  const std::vector<Case> cases = {
      {"PushNative", "permission", {}, {{"status", "unsupported"}}, {{"status", "not_determined"}}},
      {"PushNative", "clearBadge", {}, {{"ok", false}}, {{"ok", true}}},
      {"RemoteDesktopHostNative",
       "authenticate",
       {Value("peer"), Value("code")},
       {{"error", "invalid_pair"}},
       {{"error", "auth_cancelled"}}},
      {"OfflineNative",
       "openDocument",
       {Value("${dataDir}/offline/none.pdf"), Value("title")},
       {{"error", "missing_file"}},
       false},
  };
  Harness h({native_module_entry()});
  h.set_data_dir(std::filesystem::temp_directory_path() / "qm-fake-switch-none");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.fn);
    EXPECT_EQ(settled(h.call(c.cls, c.fn, c.args)), c.real);
  }
  // One install switches every class over, each on its very next call.
  ASSERT_TRUE(h.install("quillmere-native/push"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.fn);
    EXPECT_EQ(settled(h.call(c.cls, c.fn, c.args)), c.headless);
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
