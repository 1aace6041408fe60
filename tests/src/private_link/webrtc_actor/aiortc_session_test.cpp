// A session created through PrivateLinkNative against an independent WebRTC implementation
// (aiortc, run by Debian's interpreter) on 127.0.0.1, aiortc answering our offer. The peer
// greets on open and echoes every text frame. (An offer written by aiortc does not meet our
// remote profile, so only this direction can run.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"

extern char** environ;

namespace quillmere::private_link::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The peer script as a child process, spoken to by lines on its stdin and stdout.
class Child {
 public:
  explicit Child(const char* mode) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
      return;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, from_child[1], STDOUT_FILENO);
    const char* argv[] = {"/usr/bin/python3", QM_AIORTC_PEER_SCRIPT, mode, nullptr};
    if (posix_spawn(&pid_, argv[0], &files, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&files);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  bool started() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) {
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // The rest of the first stdout line that starts with `prefix`, within `limit`.
  std::optional<std::string> read_prefixed(const std::string& prefix, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (line.rfind(prefix, 0) == 0) {
          return line.substr(prefix.size());
        }
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
          return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return std::nullopt;
  }

  // The exit status, or none when it has not exited within `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 50);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

struct AiortcSessions : Sessions {
  // Frames both ways over the open session, then our close ends the peer too.
  void talk_and_close(Child& peer) {
    ASSERT_TRUE(wait_event("a", "open"));
    ASSERT_TRUE(wait_event([](Json e) { return e["data"] == "hello from aiortc"; }));
    ok("sendData", {v("a"), v("ping")});
    ASSERT_TRUE(wait_event([](Json e) { return e["data"] == "echo:ping"; }));
    Json stats = ok("getSessionStats", {v("a")});
    EXPECT_EQ(stats["transportState"], "direct");
    EXPECT_EQ(stats["channelOpen"], true);
    EXPECT_EQ(ok("closeSession", {v("a")}), true);
    auto closed = wait_event("a", "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], "closed");
    EXPECT_EQ(peer.wait_exit(std::chrono::seconds(20)), 0);
  }
};

TEST_F(AiortcSessions, AiortcAnswersOurOffer) {
  Child peer("answer");
  ASSERT_TRUE(peer.started());
  create({{"sessionId", "a"}});
  Json offer = ok("createOffer", {v("a")});
  peer.write_line(Json(offer["sdp"]).dump());
  auto answer = peer.read_prefixed("ANSWER ", std::chrono::seconds(20));
  ASSERT_TRUE(answer);
  ok("acceptAnswer", {v("a"), v(Json::parse(*answer))});
  talk_and_close(peer);
}

}  // namespace
}  // namespace quillmere::private_link::testing
