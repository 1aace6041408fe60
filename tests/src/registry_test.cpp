#include "src/registry.hpp"

#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/fake/switch.hpp"

namespace quillmere {
namespace {

using framework::CallError;
using framework::Value;
using framework::testing::Harness;

TEST(NativeSet, HoldsTheTenClassesEachFollowedByItsFake) {
  const framework::UiSet set = native_module_entry();
  EXPECT_EQ(set.name(), "quillmere-native");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"LocalPrivacyNative", "quillmere-native/local_privacy"},
      {"UiControlNative", "quillmere-native/control"},
      {"PrivAuthNative", "quillmere-native/priv_auth"},
      {"SshInstallNative", "quillmere-native/ssh_install"},
      {"PushNative", "quillmere-native/push"},
      {"OfflineNative", "quillmere-native/offline"},
      {"BackgroundMedia", "quillmere-native/media"},
      {"RemoteDesktopHostNative", "quillmere-native/remote-desktop-host"},
      {"PrivateLinkNative", "quillmere-native/private-link"},
      {"RemoteDesktopViewerNative", "quillmere-native/remote-desktop-viewer"},
  };
  ASSERT_EQ(set.classes().size(), expected.size());
  ASSERT_EQ(set.fakes().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(set.classes()[i].name, expected[i].first);
    EXPECT_EQ(set.fakes()[i].name, expected[i].second);
  }
}

TEST(NativeSet, FunctionTablesHaveTheirSyncAndAsyncCounts) {
  const framework::UiSet set = native_module_entry();
  const std::map<std::string, std::pair<int, int>> counts = {
      {"LocalPrivacyNative", {5, 9}}, {"UiControlNative", {2, 14}},
      {"PrivAuthNative", {0, 4}},     {"SshInstallNative", {5, 0}},
      {"PushNative", {1, 4}},         {"OfflineNative", {1, 6}},
      {"BackgroundMedia", {1, 10}},   {"RemoteDesktopHostNative", {1, 6}},
      {"PrivateLinkNative", {1, 18}}, {"RemoteDesktopViewerNative", {1, 5}},
  };
  for (const auto& cls : set.classes()) {
    SCOPED_TRACE(cls.name);
    int sync = 0;
    int async = 0;
    for (const auto& f : cls.functions) {
      (f.kind == framework::CallKind::sync ? sync : async)++;
      EXPECT_TRUE(f.type_text.empty());
    }
    EXPECT_EQ(std::make_pair(sync, async), counts.at(cls.name));
  }
}

TEST(NativeSet, ImportShowsExactlyTheTableAndTheFrameChecksListeners) {
  Harness h({framework::base_widget_set(), native_module_entry()});
  EXPECT_EQ(h.import("quillmere-native", "PrivAuthNative"),
            (std::vector<std::string>{"status", "ensureKey", "signApproval", "verifyFingerprint"}));
  EXPECT_FALSE(h.import("framework", "PrivAuthNative"));
  auto r = h.call("PushNative", "onEvent", {Value(42)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CallError{CallError::Kind::type_error,
                                  "PushNative.onEvent: `listener`: expected a function"}));
}

TEST(NativeSet, NothingIsFakedBeforeAnInstall) {
  Harness h({native_module_entry()});
  EXPECT_FALSE(fake::enabled());
  // The real class looks the session up; its fake would answer "remote_session_not_ready".
  auto r = h.call("RemoteDesktopHostNative", "attach", {Value("no-such-session"), Value(0)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, "remote_session_not_ready");
}

}  // namespace
}  // namespace quillmere
