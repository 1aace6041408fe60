#include "src/private_link/ice_turn/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "platform/runtime/task_runtime.hpp"
#include "src/private_link/ice_turn/errors.hpp"

namespace quillmere::private_link::ice_turn {

base::Result<SocketAddress> pick_resolved_address(const std::vector<SocketAddress>& answers) {
  for (const auto& a : answers) {
    if (a.ip.is_v4()) {
      return a;
    }
  }
  if (!answers.empty()) {
    return answers.front();
  }
  return base::fail(errors::kResolveFailed, "no address");
}

base::Result<SocketAddress> resolve_socket_addr_blocking(std::string_view host,
                                                         std::uint16_t port) {
  if (auto literal = IpAddress::parse(host)) {
    return SocketAddress{*literal, port};
  }
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return base::fail(errors::kResolveFailed, "empty or invalid host");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::string name(host);
  std::string service = std::to_string(port);
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return base::fail(errors::kResolveFailed, gai_strerror(rc));
  }
  std::vector<SocketAddress> answers;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (auto a = SocketAddress::from_sockaddr(p->ai_addr, p->ai_addrlen)) {
      a->port = port;
      answers.push_back(*a);
    }
  }
  freeaddrinfo(list);
  return pick_resolved_address(answers);
}

asio::awaitable<base::Result<SocketAddress>> resolve_socket_addr(std::string host,
                                                                 std::uint16_t port) {
  if (auto literal = IpAddress::parse(host)) {
    co_return SocketAddress{*literal, port};
  }
  // Named before the await: g++ 12 relocates a capturing lambda built inside a co_await
  // expression bit by bit and destroys it twice, freeing the captured name's buffer wrongly.
  auto lookup = [host = std::move(host), port] { return resolve_socket_addr_blocking(host, port); };
  auto resolving = runtime::spawn_blocking(std::move(lookup));
  co_return co_await std::move(resolving);
}

}  // namespace quillmere::private_link::ice_turn
