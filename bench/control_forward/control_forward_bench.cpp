// Rate and latency of control-socket requests that the application forwards to its bundle's
// request listener (which answers at once), beside a minimal Unix-socket line echo server run
// in the same program as the anchor. One client, one request at a time (the next request is
// sent once the reply is read), as local tools do. Each round measures every application and
// then the anchor, so a figure and its anchor share the machine's load; the ratio is taken
// round by round. Prints figures only.
//
//   control_forward_bench [REQUESTS] [ROUNDS] [APP ...]
//
// APP: further builds of the application to measure beside this build's (say, an older one).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocking line I/O on one socket.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool write(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::optional<std::string> read() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Sends `count` lines made by `line(i)` one after another and times each answer.
template <class Line>
std::optional<Figures> run_client(int fd, int count, Line line) {
  Lines io(fd);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!io.write(line(i)) || !io.read()) {
      return std::nullopt;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return Figures{count / seconds, us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The anchor: one thread per connection that writes every line straight back.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) : path_(path.string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      Lines io(fd);
      while (auto line = io.read()) {
        if (!io.write(*line + "\n")) {
          break;
        }
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

class App {
 public:
  App(const std::string& program, const fs::path& home) {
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
      ::unsetenv("XDG_DATA_HOME");
      ::execl(program.c_str(), program.c_str(), QM_BENCH_DIR "/answer.js",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~App() {
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  // How the application ended, when it has.
  std::string state() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) {
      return "running";
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with " + std::to_string(WEXITSTATUS(status));
  }

  std::optional<base::Json> instance() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    try {
      return base::Json::parse(line);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct Stats {
  double min = 0;
  double median = 0;
};

Stats stats(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2]};
}

template <class Field>
Stats stats_of(const std::vector<Figures>& rounds, Field field) {
  std::vector<double> values;
  for (const Figures& f : rounds) {
    values.push_back(f.*field);
  }
  return stats(values);
}

void print(const std::string& label, const std::vector<Figures>& rounds) {
  const Stats rate = stats_of(rounds, &Figures::per_second);
  const Stats p99 = stats_of(rounds, &Figures::p99_us);
  std::printf("%-44s %8.0f %8.0f /s   p99 %7.1f %7.1f us\n", label.c_str(), rate.min, rate.median,
              p99.min, p99.median);
}

// Rate of `rounds` over the anchor's, round by round.
Stats ratio(const std::vector<Figures>& rounds, const std::vector<Figures>& anchor) {
  std::vector<double> values;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    values.push_back(rounds[i].per_second / anchor[i].per_second);
  }
  return stats(values);
}

// One application under test, started with the answering bundle and connected once.
struct Subject {
  std::string program;
  std::unique_ptr<App> app;
  std::string token;
  int fd = -1;
  std::vector<Figures> forwarded, pings;
};

std::string line_for(const std::string& token, const char* method, int id) {
  return base::Json{{"id", id}, {"token", token}, {"method", method}}.dump() + "\n";
}

bool start(Subject& subject, const fs::path& home) {
  subject.app = std::make_unique<App>(subject.program, home);
  const auto instance = subject.app->instance();
  if (!instance) {
    return false;
  }
  subject.token = (*instance)["token"].get<std::string>();
  subject.fd = connect_to((*instance)["sockPath"].get<std::string>());
  return subject.fd >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<Subject> subjects(1);
  subjects[0].program = QM_QUILLMERE_PATH;
  for (int i = 3; i < argc; ++i) {
    subjects.emplace_back().program = argv[i];
  }
  const fs::path dir = fs::temp_directory_path() / ("control-bench-" + std::to_string(::getpid()));
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    // Each application gets a home of its own: the control server is one per user directory.
    const fs::path home = dir / ("home-" + std::to_string(i));
    fs::create_directories(home);
    if (!start(subjects[i], home)) {
      std::printf("%s did not start the server\n", subjects[i].program.c_str());
      return 1;
    }
  }
  std::vector<Figures> echoes;
  for (int r = 0; r < rounds; ++r) {
    for (Subject& s : subjects) {
      auto f = run_client(s.fd, count, [&](int i) { return line_for(s.token, "bench.answer", i); });
      auto p = run_client(s.fd, count, [&](int i) { return line_for(s.token, "__fast.ping", i); });
      if (!f || !p) {
        std::printf("a %s request to %s failed in round %d; the application: %s\n",
                    f ? "ping" : "forwarded", s.program.c_str(), r, s.app->state().c_str());
        return 1;
      }
      s.forwarded.push_back(*f);
      s.pings.push_back(*p);
    }
    EchoServer echo(dir / ("echo-" + std::to_string(r)));
    const int efd = connect_to(echo.path());
    auto e = run_client(efd, count,
                        [&](int i) { return line_for(subjects[0].token, "bench.answer", i); });
    ::close(efd);
    if (!e) {
      std::printf("the echo server failed\n");
      return 1;
    }
    echoes.push_back(*e);
  }
  for (Subject& s : subjects) {
    Lines(s.fd).write(line_for(s.token, "quit", 0));
    ::close(s.fd);
  }

  std::printf("%d sequential requests per round, %d rounds; min and median of the rounds\n", count,
              rounds);
  std::printf("%-44s %8s %8s      %7s %7s\n", "", "min", "median", "min", "median");
  print("Unix-socket echo server (anchor)", echoes);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Subject& s = subjects[i];
    const std::string tag = subjects.size() > 1 ? " [" + std::to_string(i) + "]" : "";
    print("forwarded to onRequest" + tag, s.forwarded);
    print("__fast.ping (answered natively)" + tag, s.pings);
    const Stats forwarded = ratio(s.forwarded, echoes);
    const Stats ping = ratio(s.pings, echoes);
    std::printf(
        "  forwarded / echo: min %.2fx median %.2fx   ping / echo: min %.2fx median %.2fx\n",
        forwarded.min, forwarded.median, ping.min, ping.median);
  }
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    std::printf("[%zu] %s\n", i, subjects[i].program.c_str());
  }
  std::fflush(stdout);
  subjects.clear();  // waits for the applications to end
  std::error_code ignored;
  fs::remove_all(dir, ignored);  // the applications remove their own files meanwhile
  return 0;
}
