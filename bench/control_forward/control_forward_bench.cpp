// Rate and latency of control-socket requests that the application forwards to its bundle's
// request listener (which answers at once), beside a minimal Unix-socket line echo server run
// in the same program as the anchor. One client, one request at a time, as local tools do.
// Prints figures only.
//
//   control_forward_bench [REQUESTS] [ROUNDS]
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
  explicit App(const fs::path& home) {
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
      ::execl(QM_QUILLMERE_PATH, QM_QUILLMERE_PATH, QM_BENCH_DIR "/answer.js",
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

void print(const char* label, const std::vector<Figures>& rounds) {
  std::vector<double> rates;
  std::vector<double> p99s;
  for (const auto& f : rounds) {
    rates.push_back(f.per_second);
    p99s.push_back(f.p99_us);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(p99s.begin(), p99s.end());
  std::printf("%-34s best %8.0f/s  median %8.0f/s   p99 median %7.1f us\n", label, rates.back(),
              rates[rates.size() / 2], p99s[p99s.size() / 2]);
}

double median_rate(const std::vector<Figures>& rounds) {
  std::vector<double> rates;
  for (const auto& f : rounds) {
    rates.push_back(f.per_second);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("control-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  App app(dir);
  const auto instance = app.instance();
  if (!instance) {
    std::printf("the bundle did not start the server\n");
    return 1;
  }
  const std::string sock = (*instance)["sockPath"].get<std::string>();
  const std::string token = (*instance)["token"].get<std::string>();
  const int fd = connect_to(sock);
  std::vector<Figures> forwarded, pings, echoes;
  for (int r = 0; r < rounds; ++r) {
    auto f = run_client(fd, count, [&](int i) {
      return base::Json{{"id", i}, {"token", token}, {"method", "bench.answer"}}.dump() + "\n";
    });
    auto p = run_client(fd, count, [&](int i) {
      return base::Json{{"id", i}, {"token", token}, {"method", "__fast.ping"}}.dump() + "\n";
    });
    std::optional<Figures> e;
    {
      EchoServer echo(dir / ("echo-" + std::to_string(r)));
      const int efd = connect_to(echo.path());
      e = run_client(efd, count, [&](int i) {
        return base::Json{{"id", i}, {"token", token}, {"method", "bench.answer"}}.dump() + "\n";
      });
      ::close(efd);
    }
    if (!f || !p || !e) {
      std::printf("a request failed\n");
      return 1;
    }
    forwarded.push_back(*f);
    pings.push_back(*p);
    echoes.push_back(*e);
  }
  Lines(fd).write(base::Json{{"id", "q"}, {"token", token}, {"method", "quit"}}.dump() + "\n");
  ::close(fd);

  std::printf("%d sequential requests per round, %d rounds\n", count, rounds);
  print("forwarded to onRequest", forwarded);
  print("__fast.ping (answered natively)", pings);
  print("Unix-socket echo server (anchor)", echoes);
  std::printf("forwarded / echo: %.2fx   ping / echo: %.2fx\n",
              median_rate(forwarded) / median_rate(echoes),
              median_rate(pings) / median_rate(echoes));
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(dir, ignored);  // the application removes its own files meanwhile
  return 0;
}
