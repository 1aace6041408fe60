#include "tests/support/lossy_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>

namespace testing_support {

using Clock = std::chrono::steady_clock;

struct LossyRelay::Peer {
  sockaddr_in real{};
  int socket = -1;
  std::uint16_t port = 0;
};

struct LossyRelay::Held {
  Clock::time_point due;
  int from_socket = -1;
  sockaddr_in to{};
  std::vector<std::uint8_t> bytes;
};

namespace {

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// xorshift32: enough for drop decisions, and the same drops for the same seed.
std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

LossyRelay::LossyRelay(LossOptions options) : options_(options) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  if (wake_[1] >= 0) {
    (void)::write(wake_[1], "x", 1);
  }
  thread_.join();
  for (auto& peer : peers_) {
    ::close(peer.socket);
  }
  for (int fd : wake_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

std::uint16_t LossyRelay::stand_in_for(const sockaddr_in& real) {
  std::lock_guard lock(mutex_);
  for (const auto& peer : peers_) {
    if (same(peer.real, real)) {
      return peer.port;
    }
  }
  Peer peer;
  peer.real = real;
  peer.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (peer.socket < 0 || ::bind(peer.socket, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::getsockname(peer.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (peer.socket >= 0) {
      ::close(peer.socket);
    }
    return 0;
  }
  // A large receive buffer, so that bursts are dropped by our rule and not by the kernel.
  int bytes = 8 << 20;
  (void)::setsockopt(peer.socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  peer.port = ntohs(local.sin_port);
  peers_.push_back(peer);
  (void)::write(wake_[1], "x", 1);
  return peer.port;
}

void LossyRelay::receive_from(std::size_t index, std::vector<Held>& held, std::uint32_t& random) {
  std::vector<Peer> peers;
  {
    std::lock_guard lock(mutex_);
    peers = peers_;
  }
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(peers[index].socket, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      return;
    }
    auto sender =
        std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return same(p.real, from); });
    const bool lose = next_random(random) < options_.loss * 4294967296.0;
    if (sender == peers.end() || lose || held.size() >= options_.max_queued) {
      ++dropped_;
      continue;
    }
    held.push_back(Held{Clock::now() + options_.delay,
                        sender->socket,
                        peers[index].real,
                        {buffer.begin(), buffer.begin() + n}});
  }
}

void LossyRelay::send_due(std::vector<Held>& held) {
  const auto now = Clock::now();
  // Held datagrams are in arrival order and share one delay, so the due ones lead.
  auto first_later =
      std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.due > now; });
  for (auto it = held.begin(); it != first_later; ++it) {
    (void)::sendto(it->from_socket, it->bytes.data(), it->bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
    ++forwarded_;
  }
  held.erase(held.begin(), first_later);
}

void LossyRelay::run() {
  std::vector<Held> held;
  std::uint32_t random = options_.seed == 0 ? 1 : options_.seed;
  while (!stop_) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      for (const auto& peer : peers_) {
        fds.push_back({peer.socket, POLLIN, 0});
      }
    }
    int timeout = 100;
    if (!held.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now());
      timeout = static_cast<int>(std::clamp<long>(wait.count(), 0, 100));
    }
    if (::poll(fds.data(), fds.size(), timeout) > 0) {
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) != 0) {
          receive_from(i - 1, held, random);
        }
      }
    }
    send_due(held);
  }
}

std::string route_through(LossyRelay& relay, const std::string& sdp) {
  std::istringstream input(sdp);
  std::vector<std::string> lines;
  for (std::string line; std::getline(input, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  // a=candidate:foundation component transport priority address port typ type ...
  std::optional<std::size_t> chosen;
  sockaddr_in chosen_real{};
  std::vector<std::string> fields_of_chosen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("a=candidate:", 0) != 0) {
      continue;
    }
    std::istringstream words(lines[i]);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
      fields.push_back(word);
    }
    sockaddr_in real{};
    real.sin_family = AF_INET;
    if (fields.size() < 8 || (fields[2] != "udp" && fields[2] != "UDP") || fields[7] != "host" ||
        ::inet_pton(AF_INET, fields[4].c_str(), &real.sin_addr) != 1) {
      continue;
    }
    const bool loopback = fields[4].rfind("127.", 0) == 0;
    if (chosen && (!loopback || chosen_real.sin_addr.s_addr == htonl(INADDR_LOOPBACK))) {
      continue;  // the first candidate wins, unless a loopback one comes later
    }
    real.sin_port = htons(static_cast<std::uint16_t>(std::stoi(fields[5])));
    chosen = i;
    chosen_real = real;
    fields_of_chosen = std::move(fields);
  }
  if (!chosen) {
    return sdp;
  }
  fields_of_chosen[4] = "127.0.0.1";
  fields_of_chosen[5] = std::to_string(relay.stand_in_for(chosen_real));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == *chosen) {
      for (std::size_t f = 0; f < fields_of_chosen.size(); ++f) {
        out += (f == 0 ? "" : " ") + fields_of_chosen[f];
      }
      out += "\r\n";
    } else if (lines[i].rfind("a=candidate:", 0) != 0) {
      out += lines[i] + "\r\n";
    }
  }
  return out;
}

}  // namespace testing_support
