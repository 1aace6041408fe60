// Interoperability with an independent ICE implementation: aioice (Debian python3-aioice) run
// by the system Python, on loopback. Our agent is driven by a small UDP loop here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/webrtc/ice/agent.hpp"

extern char** environ;

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;

// A child process with its stdin and stdout on pipes.
class Child {
 public:
  explicit Child(const std::string& role) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = AIOICE_PEER;
    const char* argv[] = {"/usr/bin/python3", script.c_str(), role.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }

  ~Child() {
    if (to_child_ >= 0) {
      close(to_child_);
    }
    if (from_child_ >= 0) {
      close(from_child_);
    }
    if (pid_ > 0) {
      // It exits once stdin closes; give it a bounded wait, then stop it.
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        poll(nullptr, 0, 100);
      }
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }

  bool started() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads one line, waiting at most until `deadline`; empty on timeout or end of file.
  std::string read_line(Instant deadline) {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{from_child_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return {};
      }
      char chunk[4096];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) {
        return {};
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto any = *SocketAddress::parse("127.0.0.1:0");
    sockaddr_storage storage{};
    auto length = any.to_sockaddr(storage);
    bind(fd_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length));
    socklen_t size = sizeof storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size);
    local_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size);
  }
  ~UdpSocket() { close(fd_); }

  int fd() const { return fd_; }
  const SocketAddress& local() const { return local_; }

  void send(const Transmit& t) {
    sockaddr_storage storage{};
    auto length = t.destination.to_sockaddr(storage);
    sendto(fd_, t.bytes.data(), t.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&storage),
           static_cast<socklen_t>(length));
  }

  std::optional<std::pair<SocketAddress, base::Bytes>> receive() {
    base::Bytes buffer(2048);
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&storage), &size);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair{*SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size),
                     std::move(buffer)};
  }

 private:
  int fd_ = -1;
  SocketAddress local_;
};

struct Roles {
  Role ours;
  const char* peer;
  const char* name;
};

class AioiceInterop : public ::testing::TestWithParam<Roles> {};

TEST_P(AioiceInterop, ConnectsAndCarriesData) {
  Role ours = GetParam().ours;
  Child peer(GetParam().peer);
  ASSERT_TRUE(peer.started());
  Instant deadline = Clock::now() + 20s;

  UdpSocket socket;
  AgentConfig config;
  config.role = ours;
  ASSERT_TRUE(base::secure_random(
      std::span(reinterpret_cast<std::uint8_t*>(&config.tie_breaker), sizeof config.tie_breaker)));
  auto credentials = generate_credentials();
  ASSERT_TRUE(credentials);
  config.local = *credentials;
  Agent agent(config);
  ASSERT_TRUE(agent.add_local_candidate(make_host_candidate(socket.local())));

  auto hello = base::parse_json_strict(peer.read_line(deadline));
  ASSERT_TRUE(hello) << "no candidates from aioice";
  agent.set_remote_credentials(
      Credentials{(*hello)["ufrag"].get<std::string>(), (*hello)["pwd"].get<std::string>()});
  for (const auto& text : (*hello)["candidates"]) {
    auto candidate = parse_candidate(text.get<std::string>());
    ASSERT_TRUE(candidate) << text;
    ASSERT_TRUE(candidate->address.ip.is_loopback());
    ASSERT_TRUE(agent.add_remote_candidate(*candidate));
  }
  base::Json ours_json = {{"ufrag", config.local.ufrag},
                          {"pwd", config.local.pwd},
                          {"candidates", {format_candidate(agent.local_candidates()[0])}}};
  peer.write_line(base::dump_compact(ours_json));

  bool sent_data = false;
  std::string echoed;
  while (echoed.empty() && Clock::now() < deadline) {
    Instant now = Clock::now();
    agent.handle_timeout(now);
    while (auto t = agent.poll_transmit()) {
      socket.send(*t);
    }
    if (agent.state() == ConnectionState::connected && !sent_data) {
      auto t = agent.make_transmit(base::as_bytes("hello"));
      ASSERT_TRUE(t);
      socket.send(*t);
      sent_data = true;
    }
    auto wake = agent.poll_timeout().value_or(now + 50ms);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    pollfd p{socket.fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::clamp<long>(wait.count(), 0, 50)));
    while (auto datagram = socket.receive()) {
      auto outcome =
          agent.handle_datagram(Clock::now(), datagram->first, socket.local(), datagram->second);
      if (outcome == DatagramOutcome::application) {
        echoed = std::string(base::as_text(datagram->second));
      }
    }
  }
  EXPECT_EQ(echoed, "echo:hello");
  auto report = base::parse_json_strict(peer.read_line(deadline));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["connected"], true) << base::dump_compact(*report);
  auto pair = agent.selected_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, socket.local());
  EXPECT_TRUE(pair->remote.address.ip.is_loopback());
  peer.write_line("bye");
}

// The last row starts both sides controlling: the role conflict (487) settles it.
INSTANTIATE_TEST_SUITE_P(Roles, AioiceInterop,
                         ::testing::Values(Roles{Role::controlling, "controlled", "WeControl"},
                                           Roles{Role::controlled, "controlling", "PeerControls"},
                                           Roles{Role::controlling, "controlling", "Conflict"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webrtc::ice
