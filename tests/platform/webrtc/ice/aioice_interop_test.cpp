// Interoperability with an independent ICE implementation: aioice (Debian python3-aioice) run
// by the system Python, on loopback. Our agent is driven by a small UDP loop here.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/webrtc/ice/agent.hpp"
#include "tests/platform/webrtc/stun/testing/udp_socket.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;

// The aioice peer; it exits once its stdin closes.
class Child {
 public:
  explicit Child(const std::string& role) : child_({"/usr/bin/python3", AIOICE_PEER, role}) {}

  bool started() const { return child_.started(); }

  void write_line(const std::string& line) { ASSERT_TRUE(child_.write(line + "\n")); }

  // Reads one line, waiting at most until `deadline`; empty on timeout or end of file.
  std::string read_line(Instant deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return child_.read_line(std::max(left, std::chrono::milliseconds(0))).value_or("");
  }

 private:
  testing_support::ChildProcess child_;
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
