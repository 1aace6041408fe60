// The application picks each class's backend from the fake switch: a plain run answers from
// the real backends, a headless run from the fakes, with the same bundle.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "platform/base/json.hpp"
#include "tests/support/child_process.hpp"

namespace {

using base::Json;
using namespace std::chrono_literals;

// Every call's printed answer (its value, or {"error": code}) from one run of the bundle.
std::map<std::string, Json> answers(bool headless) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "qm-backends-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
  std::vector<std::string> argv{QM_APP};
  if (headless) {
    argv.emplace_back("--headless");
  }
  argv.emplace_back(QM_ACCEPTANCE_BUNDLES "/backends.js");
  std::map<std::string, Json> out;
  {
    testing_support::ChildProcess app(argv);
    while (auto line = app.read_line(60s)) {
      Json record = Json::parse(*line, nullptr, false);
      if (!record.is_object() || record["step"] == "done") {
        break;
      }
      out[record["call"].get<std::string>()] =
          record.contains("error") ? Json{{"error", record["error"]}} : record["value"];
    }
    EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return out;
}

TEST(AcceptanceBackends, PlainRunsAnswerFromTheSystemHeadlessRunsFromTheFakes) {
  const std::map<std::string, Json> real = {
      {"PushNative.permission", {{"status", "unsupported"}}},
      {"PushNative.clearBadge", {{"ok", false}}},
      {"RemoteDesktopHostNative.authenticate", {{"error", "invalid_pair"}}},
      {"OfflineNative.openDocument", {{"error", "missing_file"}}},
  };
  const std::map<std::string, Json> headless = {
      {"PushNative.permission", {{"status", "not_determined"}}},
      {"PushNative.clearBadge", {{"ok", true}}},
      {"RemoteDesktopHostNative.authenticate", {{"error", "auth_cancelled"}}},
      {"OfflineNative.openDocument", false},
  };
  EXPECT_EQ(answers(false), real);
  EXPECT_EQ(answers(true), headless);
}

}  // namespace
