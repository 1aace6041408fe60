// The running application's team, seen through the application itself: the quillmere
// executable in a sealed bundle (and outside any bundle) checks for a component update against
// a signed feed on a loopback HTTPS server. The feed names the bundle's team; the team setting
// of the environment names it too, and must count only for an executable outside a bundle.
#include "src/local_privacy/runtime/code_signing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "src/local_privacy/runtime/feed.hpp"
#include "tests/src/local_privacy/runtime/feed_server.hpp"
#include "tests/tools/bundle_fixture.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

namespace fs = std::filesystem;
using tools::testing::BundleOptions;
using tools::testing::RunResult;
using tools::testing::TestBundle;

// Prints the latest version the feed offers, or the error code of the check.
constexpr const char* kCheckBundle = R"js(
import { LocalPrivacyNative } from "quillmere-native";
try {
  const check = await LocalPrivacyNative.checkComponentUpdate({});
  console.log("latest " + check.latestVersion);
} catch (e) {
  console.log("error " + e.message);
}
framework.exit(0);
)js";

// Publishes a feed for the application under test, naming `team`.
void publish_for_app(const std::string& team, const fs::path& scratch) {
  auto c = testing::Component::make("2.0.0");
  c.pack(scratch);
  auto feed = c.feed_json();
  feed["id"] = QM_APP_ID;
  feed["platforms"][kPlatform]["team_id"] = team;
  testing::FeedServer::get().publish_feed(feed.dump());
}

// The application executable at `to`: a hard link where the file system allows one, as the
// executable is large.
void place_application(const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(QM_APP_PATH, to, ec);
  if (ec) {
    fs::copy_file(QM_APP_PATH, to);
  }
}

struct Case {
  const char* name;
  bool in_bundle;
  bool sealed;
  std::function<void(TestBundle&)> spoil;  // after sealing
  std::string team_setting;
  std::string expected;
};

TEST(ApplicationTeam, OnlyAValidSealGivesABundledApplicationItsTeam) {
  testing::TempDir scratch;
  publish_for_app(QM_TOOLS_TEAM_ID, scratch.path());
  const fs::path script = scratch.path() / "check.js";
  std::ofstream(script) << kCheckBundle;
  const std::string found = "latest 2.0.0\n";
  const std::string invalid = "error component_invalid\n";
  const std::vector<Case> cases = {
      {"outside any bundle, the setting names the team", false, false, nullptr, QM_TOOLS_TEAM_ID,
       found},
      {"outside any bundle, no setting", false, false, nullptr, "", invalid},
      {"sealed bundle: its own team, whatever the setting says", true, true, nullptr, "OTHERTEAM1",
       found},
      {"sealed file changed", true, true,
       [](TestBundle& b) { std::ofstream(b.contents() / "Info.plist") << "<plist/>\n"; },
       QM_TOOLS_TEAM_ID, invalid},
      {"file added after sealing", true, true,
       [](TestBundle& b) { std::ofstream(b.contents() / "Resources.txt") << "extra\n"; },
       QM_TOOLS_TEAM_ID, invalid},
      {"bundle never sealed", true, false, nullptr, QM_TOOLS_TEAM_ID, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBundle bundle(BundleOptions{.main_executable = "MacOS/quillmere", .seal = false});
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    fs::path program = QM_APP_PATH;
    if (c.in_bundle) {
      program = bundle.macos() / "quillmere";
      place_application(program);
      if (c.sealed) {
        ASSERT_TRUE(bundle.reseal()) << bundle.error();
      }
      if (c.spoil) {
        c.spoil(bundle);
      }
    }
    // The application exits while its download threads may still be ending, whose OpenSSL
    // per-thread error state LeakSanitizer then reports; its leaks are not what is tested here.
    const RunResult run =
        tools::testing::run_process({program.string(), script.string()}, "",
                                    {{apple::kTeamVariable, c.team_setting},
                                     {"XDG_DATA_HOME", (bundle.root() / "data").string()},
                                     {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected) << run.err;
  }
}

}  // namespace
}  // namespace quillmere::local_privacy::runtime
