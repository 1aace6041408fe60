#include "tests/src/offline/transfer/servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/listen_in_background.hpp"

namespace quillmere::offline::testing {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::HttpServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}

void HttpServer::start() {
  // Login sessions keep their connection; a short keep-alive lets the server stop quickly.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = testing_support::listen_in_background(*server_);
}

HttpServer::~HttpServer() {
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string HttpServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

RawServer::RawServer(std::function<void(int, RawServer&)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "raw server did not start";
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  release();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  ::close(listen_fd_);
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) {
    t.join();
  }
}

void RawServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    handlers_.emplace_back([this, fd] {
      handler_(fd, *this);
      ::close(fd);
    });
  }
}

std::string RawServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void RawServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void RawServer::wait_released() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return released_; });
}

bool RawServer::send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawServer::read_head(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) {
      break;
    }
  }
  return head;
}

EventLog::EventLog(framework::testing::Harness& h) : listener_(h.recording_function()) {
  EXPECT_TRUE(h.call("OfflineNative", "onEvent", {framework::Value(listener_)}));
}

std::vector<base::Json> EventLog::of(const std::string& download_id) const {
  std::vector<base::Json> out;
  for (auto& e : listener_->json_values()) {
    if (e.value("downloadId", "") == download_id) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool is_end(const base::Json& event) {
  const std::string kind = event.value("event", "");
  return kind == "completed" || kind == "failed" || kind == "cancelled";
}

base::Json EventLog::wait_end(const std::string& download_id,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t seen = listener_->values().size();
    for (const auto& e : of(download_id)) {
      if (is_end(e)) {
        return e;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !listener_->wait_for(seen + 1, left)) {
      return nullptr;
    }
  }
}

std::vector<base::Json> EventLog::ends_after_settling(const std::string& download_id) const {
  // A second end event would follow the first within the same delegate turn or the task's
  // completion right after it; a quiet spell of this length shows there is none.
  listener_->wait_for(listener_->values().size() + 1, std::chrono::milliseconds(300));
  std::vector<base::Json> out;
  for (auto& e : of(download_id)) {
    if (is_end(e)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return s;
}

}  // namespace quillmere::offline::testing
