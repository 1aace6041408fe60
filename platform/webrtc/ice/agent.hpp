#pragma once
// A sans-IO ICE agent for one UDP component (RFC 8445, full ICE, regular nomination) with
// consent freshness (RFC 7675). It owns no socket, thread or clock: the caller hands it
// datagrams and the current instant and takes out transmits, events and the next timeout.
// One thread at a time may call an agent; it is not shared.
//
//   Agent agent(config);
//   agent.add_local_candidate(make_host_candidate(socket_address));
//   agent.set_remote_credentials(remote);
//   agent.add_remote_candidate(*parse_candidate(line));
//   loop:
//     agent.handle_timeout(now) or agent.handle_datagram(now, from, to, bytes)
//     while (auto t = agent.poll_transmit()) send t->bytes from t->source to t->destination
//     while (auto e = agent.poll_event()) ...
//     sleep until agent.poll_timeout()
//
// Relayed candidates: a transmit whose source is a relayed address goes out through the TURN
// client that owns that allocation; datagrams the relay delivers come back with the relayed
// address as destination.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/ice/candidate.hpp"
#include "platform/webrtc/ice/credentials.hpp"
#include "platform/webrtc/stun/message.hpp"

namespace webrtc::ice {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

enum class Role : std::uint8_t { controlling, controlled };

enum class ConnectionState : std::uint8_t {
  new_state,     // nothing sent yet
  checking,      // connectivity checks under way, nothing selected
  connected,     // a nominated pair is selected and consent is fresh
  disconnected,  // consent responses have stopped for `disconnected_after`; still trying
  failed,        // every pair failed, or consent expired (RFC 7675 §5.1): nothing may be sent
  closed,
};

std::string_view to_string(ConnectionState state);

struct AgentConfig {
  Role role = Role::controlling;
  // RFC 8445 §7.1.1; tests pass fixed values, real sessions a random one.
  std::uint64_t tie_breaker = 0;
  Credentials local;
  // Pacing of new checks (RFC 8445 §14.2).
  Duration ta = std::chrono::milliseconds(50);
  // Retransmission of one check: first wait, doubling up to `max_rto`, `max_transmits` sends.
  Duration initial_rto = std::chrono::milliseconds(250);
  Duration max_rto = std::chrono::milliseconds(1600);
  int max_transmits = 7;
  // The controlling agent nominates its best valid pair once no better pair can still succeed,
  // or this long after the first pair became valid.
  Duration nomination_wait = std::chrono::milliseconds(300);
  // RFC 7675: a consent check every interval (randomised by ±20%), `disconnected` after
  // `disconnected_after` without a response, `failed` after `consent_timeout`.
  Duration consent_interval = std::chrono::seconds(5);
  Duration disconnected_after = std::chrono::seconds(8);
  Duration consent_timeout = std::chrono::seconds(30);
  std::size_t max_candidates = 64;  // per side
  std::size_t max_pairs = 100;      // RFC 8445 §6.1.2.5
  // Seeds the jitter of consent checks; zero takes the tie-breaker.
  std::uint64_t jitter_seed = 0;
};

struct Transmit {
  SocketAddress source;  // the local candidate's base: a host socket or a relayed address
  SocketAddress destination;
  base::Bytes bytes;
};

struct StateChanged {
  ConnectionState state;
};

struct SelectedPairChanged {
  Candidate local;
  Candidate remote;
};

struct RoleChanged {
  Role role;
};

// A remote peer-reflexive candidate learnt from an integrity-checked request (RFC 8445 §7.3.1.3).
struct RemoteCandidateLearnt {
  Candidate candidate;
};

using Event = std::variant<StateChanged, SelectedPairChanged, RoleChanged, RemoteCandidateLearnt>;

struct SelectedPair {
  Candidate local;
  Candidate remote;
  // Round-trip time of the latest check or consent transaction on the pair sent only once.
  std::optional<Duration> rtt;
};

enum class DatagramOutcome : std::uint8_t {
  rejected,     // not addressed to a local candidate, or application data from an unknown peer
  handled,      // a STUN message, consumed (answered, or dropped as invalid)
  application,  // not STUN, from a known remote candidate: the caller passes it up (DTLS etc.)
};

class Agent {
 public:
  explicit Agent(AgentConfig config);

  // Adds a local candidate (host, srflx or relay) with its base set. A candidate equal in
  // address and base to one already held is dropped without error. Codes:
  // "ice_candidate_unsupported" (not UDP, not component 1), "ice_candidate_limit".
  [[nodiscard]] base::Status add_local_candidate(Candidate candidate);
  const std::vector<Candidate>& local_candidates() const { return local_; }

  void set_remote_credentials(Credentials remote);
  // Adds a remote candidate from the peer's description. Codes: "ice_candidate_unsupported",
  // "ice_candidate_limit". A duplicate address is ignored.
  [[nodiscard]] base::Status add_remote_candidate(Candidate candidate);
  const std::vector<Candidate>& remote_candidates() const { return remote_; }

  // One received datagram; `destination` is the local address it arrived on.
  DatagramOutcome handle_datagram(Instant now, const SocketAddress& source,
                                  const SocketAddress& destination, base::ByteView bytes);
  // Runs what is due at `now`: new checks, retransmissions, nomination, consent.
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();
  // The next instant at which handle_timeout has work; none when idle.
  std::optional<Instant> poll_timeout() const;

  // Application data over the selected pair; fails with "ice_not_connected" before selection
  // and after consent expired.
  [[nodiscard]] base::Result<Transmit> make_transmit(base::ByteView bytes) const;

  std::optional<SelectedPair> selected_pair() const;
  // Whether `address` is the base of one of our candidates (where our datagrams arrive).
  bool is_local_base(const SocketAddress& address) const { return local_by_base(address); }
  ConnectionState state() const { return state_; }
  Role role() const { return role_; }
  const Credentials& local_credentials() const { return config_.local; }

  // Stops every check; nothing more is sent. The state becomes `closed`.
  void close();

 private:
  enum class PairState : std::uint8_t { frozen, waiting, in_progress, succeeded, failed };

  struct Pair {
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    PairState state = PairState::frozen;
    bool nominated = false;
    bool nominate_on_success = false;  // controlled: USE-CANDIDATE came before success
    std::optional<Duration> rtt;
  };

  struct Transaction {
    std::size_t pair = 0;
    bool nominating = false;
    bool consent = false;
    Role role_sent = Role::controlling;
    base::Bytes request;
    Instant last_sent;
    Instant deadline;
    Duration rto{};
    int transmits = 0;
  };

  const Candidate* local_by_base(const SocketAddress& base) const;
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  std::optional<std::size_t> find_remote(const SocketAddress& address) const;
  std::string foundation_of(const Pair& pair) const;
  void form_pairs_for_local(std::size_t local);
  void form_pairs_for_remote(std::size_t remote);
  void add_pair(std::size_t local, std::size_t remote);
  void recompute_priorities();
  std::uint32_t controlling_priority(const Pair& pair) const;
  std::uint32_t controlled_priority(const Pair& pair) const;

  void handle_stun(Instant now, const SocketAddress& source, const SocketAddress& destination,
                   const stun::Message& message);
  void handle_request(Instant now, const SocketAddress& source, const SocketAddress& destination,
                      const stun::Message& message);
  void handle_response(Instant now, const SocketAddress& source, const SocketAddress& destination,
                       const stun::Message& message);
  bool resolve_role_conflict(const SocketAddress& source, const SocketAddress& destination,
                             const stun::Message& message);
  std::optional<std::size_t> learn_peer_reflexive(const SocketAddress& source,
                                                  std::uint32_t priority);
  void respond_error(const SocketAddress& source, const SocketAddress& destination,
                     const stun::Message& request, int code, std::string_view reason,
                     bool with_integrity);
  void respond_success(const SocketAddress& source, const SocketAddress& destination,
                       const stun::Message& request);
  void on_check_success(Instant now, std::size_t pair, const Transaction& t);

  void start_check(Instant now, std::size_t pair, bool nominating, bool consent);
  std::optional<std::size_t> next_pair_to_check();
  void run_retransmissions(Instant now);
  void run_nomination(Instant now);
  void run_consent(Instant now);
  void update_selected(Instant now);
  bool has_check_work() const;
  bool nomination_in_flight() const;
  void update_checking_failure();
  void set_state(ConnectionState state);
  void switch_role(Role role);
  Duration jitter(Duration base);

  AgentConfig config_;
  Role role_;
  ConnectionState state_ = ConnectionState::new_state;
  std::optional<Credentials> remote_credentials_;
  std::vector<Candidate> local_;
  std::vector<Candidate> remote_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::optional<std::size_t> nominate_pending_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
  std::optional<Instant> next_check_;
  std::optional<Instant> first_valid_;
  std::optional<std::size_t> selected_;
  std::optional<std::size_t> latest_nomination_;  // controlled: the pair last nominated to us
  std::optional<Instant> next_consent_;
  std::optional<Instant> last_consent_;
  std::uint64_t jitter_state_;
  std::size_t prflx_count_ = 0;
};

}  // namespace webrtc::ice
