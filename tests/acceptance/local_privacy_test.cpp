// The application installs a signed component from an HTTPS feed on loopback and runs its
// helper. It is started from a sealed bundle, whose seal is where the application's team
// comes from: the component must be signed by that team.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/mac/codesign/seal.hpp"
#include "platform/mac/url_session/session.hpp"
#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "tests/platform/mac/url_session/test_pki.hpp"
#include "tests/src/control/temp_home.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"
#include "tests/src/offline/transfer/servers.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace lpr = quillmere::local_privacy::runtime;
using base::Json;
using lpr::testing::Component;
using namespace std::chrono_literals;

// Answers one line, then echoes until its input closes. The seal's trailer after the script
// is never read: the shell has been replaced by then.
constexpr const char* kHelperScript = "#!/bin/sh\nread line\necho \"heard $line\"\nexec /bin/cat\n";

// A copy of the built application in "<dir>/Quillmere.app", sealed by the test team with a
// team key the build's test anchor certifies.
std::optional<fs::path> sealed_application(const fs::path& dir) {
  const auto contents = dir / "Quillmere.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::copy_file(QM_APP, contents / "MacOS" / "quillmere");
  auto anchor = base::hex_decode(lpr::testing::read_file(QM_TEST_ANCHOR_SEED_FILE).substr(0, 64));
  auto team = mac::codesign::generate_key_pair();
  if (!anchor || !team) {
    return std::nullopt;
  }
  auto certificate = mac::codesign::certify_team(*anchor, lpr::testing::kTeam, team->public_key);
  if (!certificate) {
    return std::nullopt;
  }
  auto sealed = mac::codesign::seal_bundle((dir / "Quillmere.app").string(),
                                           {QM_ACCEPTANCE_APP_ID, "MacOS/quillmere",
                                            lpr::testing::kTeam, team->public_key, *certificate},
                                           team->seed.view());
  if (!sealed) {
    return std::nullopt;
  }
  return contents / "MacOS" / "quillmere";
}

class AcceptanceLocalPrivacy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QM_TEST_ANCHOR_SEED_FILE).empty()) {
      GTEST_SKIP() << "a real code-signing anchor is configured";
    }
    lpr::testing::use_test_settings();
    // The team must come from the seal, not from the setting for unbundled builds.
    ::unsetenv(lpr::apple::kTeamVariable);
    ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
    pki_ = mac::url::testing::make_test_pki(scratch_.path() / "pki");
    server_ = std::make_unique<quillmere::offline::testing::HttpServer>(pki_.server_cert,
                                                                        pki_.server_key);
    server_->routes().Get("/app-updates/(.*)",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            const auto it = files_.find(req.matches[1].str());
                            if (it == files_.end()) {
                              res.status = 404;
                              return;
                            }
                            res.set_content(it->second, "application/octet-stream");
                          });
    server_->start();
    ::setenv(mac::url::kExtraCaFileVariable, pki_.ca_cert.c_str(), 1);
    const std::string feed_url =
        "https://localhost:" + std::to_string(server_->port()) + "/app-updates/latest.json";
    ::setenv(lpr::kFeedUrlVariable, feed_url.c_str(), 1);

    component_ = Component::make("1.4.0");
    component_.app_id = QM_ACCEPTANCE_APP_ID;
    component_.files["bin/local-privacy"] = lpr::testing::sealed(kHelperScript);
    component_.pack(scratch_.path());
  }

  void publish(const std::string& signature) {
    const std::string feed = component_.feed_json().dump();
    files_ = {{"local-privacy-latest.json", feed},
              {"local-privacy-latest.json.sig", signature + "\n"},
              {component_.file_name, component_.archive}};
  }
  std::string good_signature() { return lpr::testing::sign_feed(component_.feed_json().dump()); }

  // Runs the bundle with `program` and returns its JSON lines by step.
  Json run(const std::string& program) {
    testing_support::ChildProcess app({program, QM_ACCEPTANCE_BUNDLES "/local_privacy.js"});
    Json steps = Json::object();
    while (auto line = app.read_line(60s)) {
      const Json record = Json::parse(*line, nullptr, false);
      if (record.is_object() && record.contains("step")) {
        steps[record["step"].get<std::string>()] = record;
      }
    }
    EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
    return steps;
  }

  testing_support::TempHome home_;
  lpr::testing::TempDir scratch_;
  mac::url::testing::TestPki pki_;
  std::unique_ptr<quillmere::offline::testing::HttpServer> server_;
  std::map<std::string, std::string> files_;
  Component component_;
};

TEST_F(AcceptanceLocalPrivacy, SealedApplicationInstallsTheComponentAndTalksToItsHelper) {
  publish(good_signature());
  const auto app = sealed_application(scratch_.path() / "app");
  ASSERT_TRUE(app);
  const Json steps = run(app->string());
  ASSERT_TRUE(steps.contains("install")) << steps.dump();
  EXPECT_FALSE(steps["install"].contains("error")) << steps.dump();
  EXPECT_EQ(steps["helper"]["line"], R"(heard {"hello":"helper"})") << steps.dump();
}

TEST_F(AcceptanceLocalPrivacy, TamperedFeedSignatureIsRefused) {
  std::string signature = good_signature();
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  publish(signature);
  const auto app = sealed_application(scratch_.path() / "app");
  ASSERT_TRUE(app);
  EXPECT_EQ(run(app->string())["install"]["error"], "component_invalid");
}

}  // namespace
