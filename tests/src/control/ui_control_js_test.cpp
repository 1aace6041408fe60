// The whole path with a real JavaScript listener: the application runs a bundle that starts
// the server and answers requests; this test is the local tool on the socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/base/json.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/src/control/temp_home.hpp"

namespace {

using base::Json;
using namespace std::chrono_literals;

class App {
 public:
  App(const std::string& bundle, const std::string& home, bool headless = false) {
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
      if (headless) {
        ::execl(QM_APP, QM_APP, "--headless", bundle.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(QM_APP, QM_APP, bundle.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~App() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The first line the bundle prints, or "" when none comes within 20 s.
  std::string ready_line() {
    std::string line;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) {
        continue;
      }
      char c;
      if (::read(out_, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        return line;
      }
      line.push_back(c);
    }
    return "";
  }

  // The exit status, or -1 when the process has not ended within 20 s.
  int wait_exit() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (std::chrono::steady_clock::now() < limit) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

TEST(UiControlJs, JavaScriptListenerAnswersSocketRequests) {
  testing_support::TempHome home;
  App app(std::string(QM_TEST_DATA_DIR) + "/control_js/echo_server.js", home.path().string());
  const std::string ready = app.ready_line();
  ASSERT_FALSE(ready.empty()) << "the bundle did not start the server";
  const Json instance = Json::parse(ready);
  testing_support::SocketClient client(instance["sockPath"].get<std::string>());
  ASSERT_TRUE(client.connected());
  const Json token = instance["token"];

  const Json echo = client.call({{"id", "e"},
                                 {"token", token},
                                 {"method", "ui.read"},
                                 {"params", {{"n", 1}}},
                                 {"actor", "t"}});
  EXPECT_EQ(echo, (Json{{"id", "e"},
                        {"ok", true},
                        {"data",
                         {{"method", "ui.read"},
                          {"params", {{"n", 1}}},
                          {"actor", "t"},
                          {"peerPid", ::getpid()}}}}));
  const Json refused = client.call({{"id", 2}, {"token", token}, {"method", "refuse"}});
  EXPECT_EQ(refused["error"], (Json{{"code", "readonly_nav"}, {"message", "readonly_nav"}}));
  const Json ping = client.call({{"token", token}, {"method", "__fast.ping"}});
  EXPECT_EQ(ping["data"]["engineAlive"], true);

  EXPECT_EQ(client.call({{"id", 3}, {"token", token}, {"method", "quit"}})["data"], "bye");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(instance["sockPath"].get<std::string>()));
}

// Records with a declared field order reach JavaScript in that order, not sorted; real mode
// and headless share the conversions, and only the fake captures without a window.
TEST(UiControlJs, ObjectsKeepTheirDeclaredKeyOrder) {
  const Json policy = {"version", "mode", "rotateSeq", "updatedAt", "actor"};
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "real");
    testing_support::TempHome home;
    App app(std::string(QM_TEST_DATA_DIR) + "/control_js/key_order.js", home.path().string(),
            headless);
    const std::string line = app.ready_line();
    ASSERT_FALSE(line.empty()) << "the bundle printed nothing";
    const Json keys = Json::parse(line);
    EXPECT_EQ(keys["instance"], (Json{"pid", "sockPath", "token", "metaPath"}));
    EXPECT_EQ(keys["written"], policy);
    EXPECT_EQ(keys["read"], policy);
    if (headless) {
      EXPECT_EQ(keys["shot"], (Json{"path", "sha256", "logicalSize", "pixelSize", "scaleFactor"}));
      EXPECT_EQ(keys["logicalSize"], (Json{"width", "height"}));
      EXPECT_EQ(keys["pixelSize"], (Json{"width", "height"}));
    }
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

}  // namespace
