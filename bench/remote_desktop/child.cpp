#include "bench/remote_desktop/child.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace rd_bench {

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env,
                                    std::string echo_prefix) {
  int fds[2];
  if (pipe(fds) != 0) {
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    return nullptr;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (const auto& [key, value] : env) {
      setenv(key.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->echo_ = std::move(echo_prefix);
  const int fd = fds[0];
  child->reader_ = std::thread([c = child.get(), fd] { c->read_lines(fd); });
  return child;
}

void Child::read_lines(int fd) {
  FILE* in = fdopen(fd, "r");
  char* line = nullptr;
  std::size_t size = 0;
  ssize_t n = 0;
  while ((n = getline(&line, &size, in)) > 0) {
    std::string text(line, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    if (!echo_.empty()) {
      std::cerr << echo_ << text.substr(0, 300) << "\n";
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::free(line);
  std::fclose(in);
}

std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (l.rfind(prefix + " ", 0) == 0) {
        found = l.substr(prefix.size() + 1);
        return true;
      }
    }
    return false;
  });
  return found;
}

Child::~Child() {
  kill(pid_, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!gone) {
      usleep(50'000);
    }
  }
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

namespace {

double stat_seconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double cpu_seconds(pid_t pid, std::optional<pid_t> tid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return stat_seconds(tid ? base + "/task/" + std::to_string(*tid) + "/stat" : base + "/stat");
}

}  // namespace rd_bench
