#pragma once
// Loopback servers for download tests: an HTTP(S) server on cpp-httplib, a raw-socket server
// whose handler writes whatever bytes it likes (cut bodies, stalls), and a listener that
// collects the offline events.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/framework/testing/harness.hpp"

namespace quillmere::offline::testing {

// Serves on 127.0.0.1 at an ephemeral port, on its own thread, until destroyed.
class HttpServer {
 public:
  // Plain HTTP, or HTTPS with the given PEM certificate and key.
  HttpServer();
  HttpServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~HttpServer();

  httplib::Server& routes() { return *server_; }
  // Starts serving; call after the routes are set.
  void start();
  int port() const { return port_; }
  std::string base() const;  // "http(s)://127.0.0.1:<port>"

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

// Accepts connections on 127.0.0.1 and hands each socket to `handler` on its own thread. The
// handler reads the request itself if it cares; the socket is closed when it returns.
// `release()` wakes handlers that wait in `wait_released()`.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd, RawServer&)> handler);
  ~RawServer();

  int port() const { return port_; }
  std::string base() const;
  void release();
  // Waits until `release()` or the server's end.
  void wait_released();
  // Writes all of `text`; false when the peer went away.
  static bool send_all(int fd, const std::string& text);
  // Reads until the end of the request head.
  static std::string read_head(int fd);

 private:
  void accept_loop();

  std::function<void(int, RawServer&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;              // guarded by mutex_
  std::vector<std::thread> handlers_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
};

// The offline events seen by one listener, with waits by download id.
class EventLog {
 public:
  explicit EventLog(framework::testing::Harness& h);

  std::vector<base::Json> of(const std::string& download_id) const;
  // Waits until the download has an end event ("completed", "failed", "cancelled") and
  // returns it; a null value on timeout.
  base::Json wait_end(const std::string& download_id,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The end events of the download after a short further wait for stragglers.
  std::vector<base::Json> ends_after_settling(const std::string& download_id) const;

 private:
  std::shared_ptr<framework::testing::RecordingFunction> listener_;
};

bool is_end(const base::Json& event);

// `n` bytes of a repeating pattern.
std::string pattern(std::size_t n);

}  // namespace quillmere::offline::testing
