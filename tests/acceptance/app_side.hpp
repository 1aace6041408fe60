#pragma once
// One application process running an acceptance bundle in a home directory of its own, and the
// control client into it. The bundle prints JSON records, one a line, and its first record of
// step "ready" carries the control socket and token.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/support/child_process.hpp"

namespace acceptance {

class AppSide {
 public:
  // `env` is set for this process on top of the test's own environment.
  AppSide(const std::string& bundle, const std::string& role,
          const std::map<std::string, std::string>& env = {}) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "qm-accept-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("QUILLMERE_KEYCHAIN_DIR", (home_ / "keychain").c_str(), 1);
    ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
    for (const auto& [name, value] : env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    app_ = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{QM_APP, QM_ACCEPTANCE_BUNDLES "/" + bundle, role});
    ready_ = next("ready");
    if (ready_) {
      client_ = std::make_unique<testing_support::SocketClient>((*ready_)["sockPath"]);
    }
  }
  ~AppSide() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  AppSide(const AppSide&) = delete;
  AppSide& operator=(const AppSide&) = delete;

  bool ready() const { return ready_ && client_ && client_->connected(); }
  const base::Json& info() const { return *ready_; }

  base::Json call(const std::string& method, const base::Json& params = base::Json::object()) {
    return client_->call(
        {{"id", method}, {"token", (*ready_)["token"]}, {"method", method}, {"params", params}});
  }
  // The next printed record of `step`, skipping others; none within 60 s.
  std::optional<base::Json> next(const std::string& step) {
    using namespace std::chrono_literals;
    while (auto line = app_->read_line(60s)) {
      base::Json record = base::Json::parse(*line, nullptr, false);
      if (record.is_object() && record["step"] == step) {
        return record;
      }
    }
    return std::nullopt;
  }
  int quit() {
    using namespace std::chrono_literals;
    call("quit");
    return app_->wait_exit(30s);
  }
  // Asks the bundle to exit with its session open; the exit status.
  int leave() {
    using namespace std::chrono_literals;
    call("leave");
    return app_->wait_exit(30s);
  }
  std::string output() { return app_->output(); }

 private:
  std::filesystem::path home_;
  std::unique_ptr<testing_support::ChildProcess> app_;
  std::optional<base::Json> ready_;
  std::unique_ptr<testing_support::SocketClient> client_;
};

}  // namespace acceptance
