#pragma once
// Test support: an HTTP server on a Unix-domain socket that answers each request with bytes
// the test scripts, so framing, limits and broken responses can be served exactly. Each
// connection runs on its own thread; teardown wakes every wait and joins.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::local_privacy::testing {

class RawUdsServer {
 public:
  // Writes the response for one request (its full text, head and body) on `fd`.
  using Handler = std::function<void(RawUdsServer& server, int fd, const std::string& request)>;

  RawUdsServer(const std::filesystem::path& path, Handler handler)
      : path_(path), handler_(std::move(handler)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 16) == 0 && ::pipe(stop_pipe_) == 0;
    if (ok_) {
      accept_thread_ = std::thread([this] { accept_loop(); });  // listening already
    }
  }

  ~RawUdsServer() {
    stopping_ = true;
    if (ok_) {
      ::write(stop_pipe_[1], "x", 1);
      accept_thread_.join();
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      t.join();
    }
    ::close(listener_);
    if (ok_) {
      ::close(stop_pipe_[0]);
      ::close(stop_pipe_[1]);
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  bool ok() const { return ok_; }

  // Every request received so far, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until the client side of `fd` closes or the server stops. True when the client
  // closed.
  bool wait_client_close(int fd) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        return false;
      }
      if (fds[1].revents != 0) {
        return false;
      }
      char buffer[256];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
        return true;
      }
    }
  }

  static void send_text(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0 || stopping_) {
        return;
      }
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads the head and a counted body, then hands over to the handler.
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t want = std::string::npos;
    while (request.size() < want) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
        break;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(n));
      auto end = request.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        auto cl = request.find("Content-Length: ");
        std::size_t length = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
        want = end + 4 + length;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(*this, fd, request);
    ::close(fd);
  }

  std::filesystem::path path_;
  Handler handler_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;   // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
};

}  // namespace quillmere::local_privacy::testing
