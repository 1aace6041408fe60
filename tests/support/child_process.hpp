#pragma once
// A child program that a test talks to over pipes: an independent peer, a reference tool.
// Its stdin and stdout are pipes; every read waits for at most the limit given.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

struct ChildOptions {
  bool stderr_to_stdout = false;
};

class ChildProcess {
 public:
  // argv[0] is searched on PATH unless it holds a slash.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that exits early must not end the test
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.stderr_to_stdout) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (stdout_ >= 0) {
      ::close(stdout_);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // For tests that wait on its output together with their own descriptors.
  int stdout_fd() const { return stdout_; }

  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  // The next line of its output without the line end; none on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!fill(end)) {
        return std::nullopt;
      }
    }
  }

  // Everything it has written so far, after taking in what is waiting now.
  const std::string& output() {
    while (fill(Clock::now())) {
    }
    return output_;
  }

  // Its exit status once it has ended by itself within the limit; -1 otherwise (or when a
  // signal ended it). Its output is drained meanwhile so that it cannot block on a full pipe.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() >= end) {
        return -1;
      }
      if (!fill(std::min(end, Clock::now() + std::chrono::milliseconds(50)))) {
        ::usleep(10'000);  // output ended: the process is on its way out
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what arrives before `end`; false when nothing did or the output has ended.
  bool fill(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    output_.append(chunk, static_cast<std::size_t>(n));
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string output_;   // everything read
  std::string pending_;  // read but not yet taken as lines
};

}  // namespace testing_support
