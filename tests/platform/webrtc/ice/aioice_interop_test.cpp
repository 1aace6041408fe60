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
#include "tests/platform/webrtc/stun/testing/udp_socket.hpp"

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

  testing::UdpSocket socket;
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
      socket.send_to(t->bytes, t->destination);
    }
    if (agent.state() == ConnectionState::connected && !sent_data) {
      auto t = agent.make_transmit(base::as_bytes("hello"));
      ASSERT_TRUE(t);
      socket.send_to(t->bytes, t->destination);
      sent_data = true;
    }
    // Wake for the agent's next timeout, but at least every 50 ms.
    auto wake = std::min(agent.poll_timeout().value_or(now + 50ms), now + 50ms);
    for (auto datagram = socket.receive(wake); datagram; datagram = socket.receive(Clock::now())) {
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
