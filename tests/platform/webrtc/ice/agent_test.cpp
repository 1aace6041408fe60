// Two agents joined by an in-memory network on a fake clock: loss, reordering, a NAT, a relay,
// role conflicts and consent loss.

#include "platform/webrtc/ice/agent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "platform/webrtc/ice/errors.hpp"
#include "platform/webrtc/stun/credentials.hpp"

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}

struct Packet {
  Instant at;
  std::uint64_t seq;
  SocketAddress from;
  SocketAddress to;
  base::Bytes bytes;
};

// Delivers datagrams between agents after a latency, optionally lost or reordered, through an
// optional NAT with endpoint-independent mapping (RFC 4787) in front of one agent.
class Network {
 public:
  Duration latency = 10ms;
  Duration reorder_jitter = 0ms;
  double loss = 0.0;
  bool blackhole = false;
  std::map<SocketAddress, SocketAddress> nat;  // inside -> outside
  std::mt19937_64 rng{7};

  void send(Instant now, Transmit t) {
    if (auto it = nat.find(t.source); it != nat.end()) {
      t.source = it->second;
    }
    if (blackhole || std::uniform_real_distribution<>(0, 1)(rng) < loss) {
      return;
    }
    Duration extra{};
    if (reorder_jitter.count() > 0) {
      extra = Duration(std::uniform_int_distribution<long>(0, reorder_jitter.count())(rng));
    }
    packets_.push_back(
        Packet{now + latency + extra, seq_++, t.source, t.destination, std::move(t.bytes)});
  }

  std::optional<Instant> next() const {
    std::optional<Instant> best;
    for (const auto& p : packets_) {
      if (!best || p.at < *best) {
        best = p.at;
      }
    }
    return best;
  }

  // Removes and returns the earliest packet due at `now`, with the NAT undone.
  std::optional<Packet> take(Instant now) {
    auto it = std::min_element(packets_.begin(), packets_.end(), [](const auto& a, const auto& b) {
      return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    if (it == packets_.end() || it->at > now) {
      return std::nullopt;
    }
    Packet p = std::move(*it);
    packets_.erase(it);
    for (const auto& [inside, outside] : nat) {
      if (p.to == outside) {
        p.to = inside;
      }
    }
    return p;
  }

 private:
  std::vector<Packet> packets_;
  std::uint64_t seq_ = 0;
};

struct Peer {
  Agent agent;
  std::vector<SocketAddress> addresses;  // where it receives
  std::vector<Event> events;
  std::vector<base::Bytes> application;
};

class IceNetworkTest : public ::testing::Test {
 protected:
  Instant now{std::chrono::seconds(1000)};
  Network net;

  static AgentConfig config(Role role, std::uint64_t tie_breaker, const char* ufrag) {
    AgentConfig c;
    c.role = role;
    c.tie_breaker = tie_breaker;
    c.local = Credentials{ufrag, std::string(ufrag) + "-password-0123456789"};
    return c;
  }

  std::unique_ptr<Peer> peer(AgentConfig c) {
    return std::make_unique<Peer>(Peer{Agent(std::move(c)), {}, {}, {}});
  }

  static void add_local(Peer& p, Candidate c, const SocketAddress& receive_on) {
    ASSERT_TRUE(p.agent.add_local_candidate(c));
    p.addresses.push_back(receive_on);
  }

  // What each side signals to the other: credentials and candidates.
  static void exchange(Peer& a, Peer& b) {
    a.agent.set_remote_credentials(b.agent.local_credentials());
    b.agent.set_remote_credentials(a.agent.local_credentials());
    for (const auto& c : b.agent.local_candidates()) {
      ASSERT_TRUE(a.agent.add_remote_candidate(*parse_candidate(format_candidate(c))));
    }
    for (const auto& c : a.agent.local_candidates()) {
      ASSERT_TRUE(b.agent.add_remote_candidate(*parse_candidate(format_candidate(c))));
    }
  }

  void drain(Peer& p) {
    while (auto t = p.agent.poll_transmit()) {
      net.send(now, std::move(*t));
    }
    while (auto e = p.agent.poll_event()) {
      p.events.push_back(std::move(*e));
    }
  }

  // Advances the fake clock event by event until `done` holds or `limit` has passed.
  bool run(Peer& a, Peer& b, const std::function<bool()>& done, Duration limit = 60s) {
    Instant end = now + limit;
    std::vector<Peer*> peers{&a, &b};
    for (auto* p : peers) {
      p->agent.handle_timeout(now);
      drain(*p);
    }
    while (!done()) {
      std::optional<Instant> next = net.next();
      for (auto* p : peers) {
        auto t = p->agent.poll_timeout();
        if (t && (!next || *t < *next)) {
          next = *t;
        }
      }
      if (!next || *next > end) {
        return false;
      }
      now = std::max(now, *next);
      while (auto packet = net.take(now)) {
        for (auto* p : peers) {
          if (std::find(p->addresses.begin(), p->addresses.end(), packet->to) ==
              p->addresses.end()) {
            continue;
          }
          auto outcome = p->agent.handle_datagram(now, packet->from, packet->to, packet->bytes);
          if (outcome == DatagramOutcome::application) {
            p->application.push_back(packet->bytes);
          }
          drain(*p);
        }
      }
      for (auto* p : peers) {
        auto t = p->agent.poll_timeout();
        if (t && *t <= now) {
          p->agent.handle_timeout(now);
        }
        drain(*p);
      }
    }
    return true;
  }

  static bool connected(const Peer& p) { return p.agent.state() == ConnectionState::connected; }

  // Both sides connected, over one pair seen from both ends, and data flows both ways.
  void expect_working_path(Peer& a, Peer& b) {
    auto pa = a.agent.selected_pair();
    auto pb = b.agent.selected_pair();
    ASSERT_TRUE(pa && pb);
    auto ta = a.agent.make_transmit(base::as_bytes("\x17hello"));
    ASSERT_TRUE(ta);
    net.send(now, *ta);
    auto tb = b.agent.make_transmit(base::as_bytes("\x17world"));
    ASSERT_TRUE(tb);
    net.send(now, *tb);
    ASSERT_TRUE(run(
        a, b, [&] { return !a.application.empty() && !b.application.empty(); }, 5s));
    EXPECT_EQ(base::as_text(b.application.back()), "\x17hello");
    EXPECT_EQ(base::as_text(a.application.back()), "\x17world");
  }
};

TEST_F(IceNetworkTest, HostCandidatesConnectAndMeasureRtt) {
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  add_local(*a, make_host_candidate(addr("10.0.0.1:1000")), addr("10.0.0.1:1000"));
  add_local(*b, make_host_candidate(addr("10.0.0.2:2000")), addr("10.0.0.2:2000"));
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  auto pair = a->agent.selected_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, addr("10.0.0.1:1000"));
  EXPECT_EQ(pair->remote.address, addr("10.0.0.2:2000"));
  ASSERT_TRUE(pair->rtt);
  EXPECT_EQ(*pair->rtt, 20ms);
  expect_working_path(*a, *b);
  // The states went new -> checking -> connected, each reported once.
  std::vector<ConnectionState> states;
  for (const auto& e : a->events) {
    if (auto* s = std::get_if<StateChanged>(&e)) {
      states.push_back(s->state);
    }
  }
  EXPECT_EQ(states, (std::vector{ConnectionState::checking, ConnectionState::connected}));
}

TEST_F(IceNetworkTest, SurvivesLossAndReordering) {
  net.loss = 0.3;
  net.reorder_jitter = 40ms;
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  add_local(*a, make_host_candidate(addr("10.0.0.1:1000")), addr("10.0.0.1:1000"));
  add_local(*a, make_host_candidate(addr("10.0.1.1:1001"), 100), addr("10.0.1.1:1001"));
  add_local(*b, make_host_candidate(addr("10.0.0.2:2000")), addr("10.0.0.2:2000"));
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  EXPECT_EQ(a->agent.selected_pair()->remote.address, b->agent.selected_pair()->local.address);
  net.loss = 0;
  expect_working_path(*a, *b);
}

// A sits behind a NAT: its host address is unreachable, its server-reflexive one works, and B
// learns A's mapped address as a peer-reflexive candidate from A's checks.
TEST_F(IceNetworkTest, NatMappingGivesPeerReflexiveCandidate) {
  net.nat[addr("192.168.1.10:1000")] = addr("203.0.113.5:40000");
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  add_local(*a, make_host_candidate(addr("192.168.1.10:1000")), addr("192.168.1.10:1000"));
  add_local(*b, make_host_candidate(addr("198.51.100.2:2000")), addr("198.51.100.2:2000"));
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  auto pb = b->agent.selected_pair();
  EXPECT_EQ(pb->remote.type, CandidateType::prflx);
  EXPECT_EQ(pb->remote.address, addr("203.0.113.5:40000"));
  EXPECT_TRUE(std::any_of(b->events.begin(), b->events.end(), [](const Event& e) {
    return std::holds_alternative<RemoteCandidateLearnt>(e);
  }));
  // A's packets leave from its host socket; the NAT rewrites them.
  EXPECT_EQ(a->agent.selected_pair()->local.base, addr("192.168.1.10:1000"));
  expect_working_path(*a, *b);
}

// The answerer starts checking as soon as it has the offer, so its first check reaches the
// offerer before the answer does and its host address is learnt as peer-reflexive. The answer
// then names that address as a host candidate: it takes the signalled type and priority, and the
// pair that already works is the best one and gets nominated.
TEST_F(IceNetworkTest, SignalledCandidateSupersedesPeerReflexiveOne) {
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  const auto a1 = addr("10.0.0.1:1000");
  const auto a2 = addr("127.0.0.1:1001");
  const auto b1 = addr("10.0.0.2:2000");
  const auto b2 = addr("127.0.0.1:2001");
  add_local(*a, make_host_candidate(a1), a1);
  add_local(*a, make_host_candidate(a2, 65534), a2);
  add_local(*b, make_host_candidate(b1), b1);
  add_local(*b, make_host_candidate(b2, 65534), b2);
  b->agent.set_remote_credentials(a->agent.local_credentials());
  for (const auto& c : a->agent.local_candidates()) {
    ASSERT_TRUE(b->agent.add_remote_candidate(*parse_candidate(format_candidate(c))));
  }
  ASSERT_TRUE(run(*a, *b, [&] { return !a->agent.remote_candidates().empty(); }));
  ASSERT_EQ(a->agent.remote_candidates()[0].type, CandidateType::prflx);

  a->agent.set_remote_credentials(b->agent.local_credentials());
  for (const auto& c : b->agent.local_candidates()) {
    ASSERT_TRUE(a->agent.add_remote_candidate(*parse_candidate(format_candidate(c))));
  }
  ASSERT_EQ(a->agent.remote_candidates().size(), 2u);
  for (const auto& c : a->agent.remote_candidates()) {
    EXPECT_EQ(c.type, CandidateType::host);
  }
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  auto pair = a->agent.selected_pair();
  EXPECT_EQ(pair->local.address, a1);
  EXPECT_EQ(pair->remote.address, b1);
  EXPECT_EQ(pair->remote.type, CandidateType::host);
  EXPECT_EQ(b->agent.selected_pair()->remote.address, a1);
  expect_working_path(*a, *b);
}

TEST_F(IceNetworkTest, ServerReflexiveCandidateSendsFromItsBase) {
  net.nat[addr("192.168.1.10:1000")] = addr("203.0.113.5:40000");
  auto a = peer(config(Role::controlled, 10, "aaaa"));
  auto b = peer(config(Role::controlling, 20, "bbbb"));
  add_local(*a, make_host_candidate(addr("192.168.1.10:1000")), addr("192.168.1.10:1000"));
  ASSERT_TRUE(a->agent.add_local_candidate(make_srflx_candidate(
      addr("203.0.113.5:40000"), addr("192.168.1.10:1000"), addr("198.51.100.9:3478"))));
  add_local(*b, make_host_candidate(addr("198.51.100.2:2000")), addr("198.51.100.2:2000"));
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  EXPECT_EQ(b->agent.selected_pair()->remote.type, CandidateType::srflx);
  EXPECT_EQ(a->agent.make_transmit({})->source, addr("192.168.1.10:1000"));
}

// A has only a relayed candidate: every transmit leaves tagged with the relayed address, which
// the caller sends through its TURN client.
TEST_F(IceNetworkTest, RelayedCandidateTagsTransmits) {
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  auto relayed = addr("198.51.100.7:50000");
  add_local(*a, make_relay_candidate(relayed, addr("203.0.113.5:40000"), addr("198.51.100.7:3478")),
            relayed);
  add_local(*b, make_host_candidate(addr("198.51.100.2:2000")), addr("198.51.100.2:2000"));
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  EXPECT_EQ(a->agent.selected_pair()->local.type, CandidateType::relay);
  EXPECT_EQ(a->agent.make_transmit({})->source, relayed);
  EXPECT_EQ(b->agent.selected_pair()->remote.type, CandidateType::relay);
}

// RFC 8445 §7.3.1.1: both sides start in one role; the tie-breakers settle it and they connect.
TEST_F(IceNetworkTest, RoleConflictsResolve) {
  for (Role start : {Role::controlling, Role::controlled}) {
    SCOPED_TRACE(start == Role::controlling ? "both controlling" : "both controlled");
    auto a = peer(config(start, 1000, "aaaa"));
    auto b = peer(config(start, 5, "bbbb"));
    add_local(*a, make_host_candidate(addr("10.0.0.1:1000")), addr("10.0.0.1:1000"));
    add_local(*b, make_host_candidate(addr("10.0.0.2:2000")), addr("10.0.0.2:2000"));
    exchange(*a, *b);
    ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
    // The larger tie-breaker ends up controlling.
    EXPECT_EQ(a->agent.role(), Role::controlling);
    EXPECT_EQ(b->agent.role(), Role::controlled);
    auto& switched = start == Role::controlling ? b->events : a->events;
    EXPECT_TRUE(std::any_of(switched.begin(), switched.end(),
                            [](const Event& e) { return std::holds_alternative<RoleChanged>(e); }));
    expect_working_path(*a, *b);
  }
}

// RFC 7675: without consent responses the agent reports disconnected, recovers when responses
// return, and fails (and stops sending) when they stay away for the consent timeout.
TEST_F(IceNetworkTest, ConsentLossDisconnectsThenFails) {
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  add_local(*a, make_host_candidate(addr("10.0.0.1:1000")), addr("10.0.0.1:1000"));
  add_local(*b, make_host_candidate(addr("10.0.0.2:2000")), addr("10.0.0.2:2000"));
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  Instant cut = now;
  net.blackhole = true;
  ASSERT_TRUE(run(*a, *b, [&] { return a->agent.state() == ConnectionState::disconnected; }));
  EXPECT_GE(now - cut, 8s);
  EXPECT_TRUE(a->agent.make_transmit({}));  // still allowed while consent may return
  net.blackhole = false;
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a); }));
  cut = now;
  net.blackhole = true;
  ASSERT_TRUE(run(*a, *b, [&] { return a->agent.state() == ConnectionState::failed; }));
  EXPECT_GE(now - cut, 30s);
  EXPECT_LT(now - cut, 37s);
  EXPECT_EQ(a->agent.make_transmit({}).error().code, errors::kNotConnected);
  EXPECT_FALSE(a->agent.poll_timeout());
}

// Some controlling agents move to another pair after the first, one of lower priority that the
// controlled side never checked, and stop answering on the old one. The controlled side checks
// the newly nominated pair and moves with them.
TEST_F(IceNetworkTest, TheControlledSideFollowsTheLatestNomination) {
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  const auto first = addr("10.0.0.1:1000");
  const auto later = addr("10.0.0.3:3000");
  const auto b_host = addr("10.0.0.2:2000");
  add_local(*a, make_host_candidate(first), first);
  add_local(*b, make_host_candidate(b_host), b_host);
  exchange(*a, *b);
  ASSERT_TRUE(run(*a, *b, [&] { return connected(*a) && connected(*b); }));
  ASSERT_EQ(b->agent.selected_pair()->remote.address, first);

  // The controlling side now sends from a lower-priority address, nominating that pair.
  ASSERT_TRUE(a->agent.add_local_candidate(make_host_candidate(later, 100)));
  a->addresses.push_back(later);
  const auto& ours = a->agent.local_credentials();
  const auto& theirs = b->agent.local_credentials();
  auto nominate = stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::request,
                                       stun::TransactionId{7, 7, 7})
                      .add_text(stun::attr::kUsername, theirs.ufrag + ":" + ours.ufrag)
                      .add_u32(stun::attr::kPriority, 100)
                      .add_u64(stun::attr::kIceControlling, 10)
                      .add_flag(stun::attr::kUseCandidate)
                      .add_message_integrity(stun::short_term_key(theirs.pwd).view())
                      .add_fingerprint()
                      .finish();
  EXPECT_EQ(b->agent.handle_datagram(now, later, b_host, nominate), DatagramOutcome::handled);
  drain(*b);
  ASSERT_TRUE(run(*a, *b, [&] {
    auto pair = b->agent.selected_pair();
    return pair && pair->remote.address == later;
  }));
  EXPECT_TRUE(connected(*b));
}

TEST_F(IceNetworkTest, UnreachablePeerFails) {
  auto a = peer(config(Role::controlling, 10, "aaaa"));
  auto b = peer(config(Role::controlled, 20, "bbbb"));
  add_local(*a, make_host_candidate(addr("10.0.0.1:1000")), addr("10.0.0.1:1000"));
  add_local(*b, make_host_candidate(addr("10.0.0.2:2000")), addr("10.0.0.2:2000"));
  exchange(*a, *b);
  net.blackhole = true;
  ASSERT_TRUE(run(*a, *b, [&] { return a->agent.state() == ConnectionState::failed; }));
  EXPECT_FALSE(a->agent.selected_pair());
}

// An agent driven by hand, without a network: controlled, ufrag "loca".
AgentConfig lone_controlled_config() {
  AgentConfig c;
  c.role = Role::controlled;
  c.tie_breaker = 1;
  c.local = Credentials{"loca", "local-password-0123456789"};
  return c;
}

// Two remote candidates of one foundation (two relayed addresses on one server): the second
// pair stays frozen while the first is in progress. The agent's next timeout must still lie
// ahead of each instant it was handled at; one that stays behind makes its caller spin, which
// starves every other source of a busy event loop for as long as the first check runs.
TEST(IceAgent, AFrozenPairWaitingOnItsFoundationDoesNotMakeTheTimeoutDueAtOnce) {
  Agent agent(lone_controlled_config());
  ASSERT_TRUE(agent.add_local_candidate(make_host_candidate(addr("10.0.0.1:1000"))));
  agent.set_remote_credentials(Credentials{"remo", "remote-password-0123456789"});
  for (const char* line : {"candidate:7 1 udp 16777215 10.0.0.9 5000 typ relay",
                           "candidate:7 1 udp 16777214 10.0.0.9 5001 typ relay"}) {
    ASSERT_TRUE(agent.add_remote_candidate(*parse_candidate(line)));
  }
  Instant now = Instant{} + 1s;
  agent.handle_timeout(now);
  ASSERT_TRUE(agent.poll_transmit());  // the first pair's check; nobody answers
  int handled = 0;
  while (auto next = agent.poll_timeout()) {
    ASSERT_GT(*next, now) << "after " << handled << " timeouts";
    now = *next;
    agent.handle_timeout(now);
    while (agent.poll_transmit()) {
    }
    if (++handled > 1000) {
      FAIL() << "the agent never settles";
    }
  }
  EXPECT_EQ(agent.state(), ConnectionState::failed);  // both pairs checked in the end
}

// Requests that fail authentication are answered with an error and teach the agent nothing;
// forged responses do not complete a check.
TEST(IceAgent, UnauthenticatedInputLearnsNothing) {
  Agent agent(lone_controlled_config());
  auto local = addr("10.0.0.1:1000");
  auto stranger = addr("10.9.9.9:999");
  ASSERT_TRUE(agent.add_local_candidate(make_host_candidate(local)));
  agent.set_remote_credentials(Credentials{"remo", "remote-password-0123456789"});

  auto request = [&](const char* username, const char* password) {
    stun::TransactionId id{1, 2, 3};
    return stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::request, id)
        .add_text(stun::attr::kUsername, username)
        .add_u32(stun::attr::kPriority, 1)
        .add_u64(stun::attr::kIceControlling, 9)
        .add_message_integrity(stun::short_term_key(password).view())
        .add_fingerprint()
        .finish();
  };
  struct Case {
    const char* name;
    base::Bytes bytes;
    int code;
  };
  const Case cases[] = {
      {"wrong password", request("loca:remo", "guess"), 401},
      {"wrong ufrag", request("other:remo", "local-password-0123456789"), 401},
      {"no integrity",
       stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::request,
                            stun::TransactionId{})
           .add_text(stun::attr::kUsername, "loca:remo")
           .finish(),
       400},
  };
  auto now = Instant{} + 1s;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(agent.handle_datagram(now, stranger, local, k.bytes), DatagramOutcome::handled);
    auto t = agent.poll_transmit();
    ASSERT_TRUE(t);
    auto answer = stun::parse_message(t->bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error_code()->code, k.code);
    EXPECT_FALSE(answer->has(stun::attr::kMessageIntegrity));
  }
  EXPECT_TRUE(agent.remote_candidates().empty());
  EXPECT_FALSE(agent.poll_event());

  // The right credentials: answered, and the sender becomes a peer-reflexive candidate.
  EXPECT_EQ(agent.handle_datagram(now, stranger, local,
                                  request("loca:remo", "local-password-0123456789")),
            DatagramOutcome::handled);
  auto ok = stun::parse_message(agent.poll_transmit()->bytes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message_class, stun::MessageClass::success_response);
  EXPECT_EQ(ok->xor_address(stun::attr::kXorMappedAddress), stranger);
  EXPECT_TRUE(
      ok->verify_message_integrity(stun::short_term_key("local-password-0123456789").view()));
  ASSERT_EQ(agent.remote_candidates().size(), 1u);
  EXPECT_EQ(agent.remote_candidates()[0].type, CandidateType::prflx);

  // Its triggered check goes out; a response under the wrong key does not complete it.
  agent.handle_timeout(now);
  auto check = agent.poll_transmit();
  ASSERT_TRUE(check);
  auto sent = stun::parse_message(check->bytes);
  ASSERT_TRUE(sent);
  auto forged = stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::success_response,
                                     sent->transaction_id)
                    .add_xor_address(stun::attr::kXorMappedAddress, local)
                    .add_message_integrity(stun::short_term_key("guess").view())
                    .finish();
  agent.handle_datagram(now, stranger, local, forged);
  EXPECT_EQ(agent.state(), ConnectionState::checking);
  // Application data from an unknown address is refused; to an unknown local address too.
  EXPECT_EQ(agent.handle_datagram(now, addr("10.1.1.1:1"), local, base::as_bytes("\x17x")),
            DatagramOutcome::rejected);
  EXPECT_EQ(agent.handle_datagram(now, stranger, addr("10.0.0.1:1001"), base::as_bytes("\x17x")),
            DatagramOutcome::rejected);
  EXPECT_EQ(agent.handle_datagram(now, stranger, local, base::as_bytes("\x17x")),
            DatagramOutcome::application);
}

}  // namespace
}  // namespace webrtc::ice
