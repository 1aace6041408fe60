#include "platform/webrtc/ice/agent.hpp"

#include <algorithm>

#include "platform/webrtc/ice/errors.hpp"
#include "platform/webrtc/stun/credentials.hpp"

namespace webrtc::ice {

namespace attr = stun::attr;
using stun::MessageBuilder;
using stun::MessageClass;

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::new_state:
      return "new";
    case ConnectionState::checking:
      return "checking";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::disconnected:
      return "disconnected";
    case ConnectionState::failed:
      return "failed";
    case ConnectionState::closed:
      return "closed";
  }
  return "new";
}

Agent::Agent(AgentConfig config)
    : config_(std::move(config)),
      role_(config_.role),
      jitter_state_(config_.jitter_seed != 0 ? config_.jitter_seed : (config_.tie_breaker | 1)) {}

// ---- candidates and pairs -------------------------------------------------------------------

base::Status Agent::add_local_candidate(Candidate candidate) {
  if (candidate.transport != "udp" || candidate.component != 1) {
    return base::fail(errors::kCandidateUnsupported, "only UDP component 1");
  }
  for (const auto& c : local_) {
    if (c.address == candidate.address && c.base == candidate.base) {
      return {};  // redundant (RFC 8445 §5.1.3)
    }
  }
  if (local_.size() >= config_.max_candidates) {
    return base::fail(errors::kCandidateLimit, "local candidates");
  }
  local_.push_back(std::move(candidate));
  form_pairs_for_local(local_.size() - 1);
  return {};
}

void Agent::set_remote_credentials(Credentials remote) {
  remote_credentials_ = std::move(remote);
}

base::Status Agent::add_remote_candidate(Candidate candidate) {
  if (candidate.transport != "udp" || candidate.component != 1) {
    return base::fail(errors::kCandidateUnsupported, "only UDP component 1");
  }
  if (auto known = find_remote(candidate.address)) {
    // The peer's checks often arrive before its description does, so its host address was
    // learnt as peer-reflexive with a lower priority. The signalled candidate supersedes it,
    // with its type and priority (RFC 8838): left as it was, every pair with a signalled
    // candidate would outrank the one that already works, and nomination would wait for all
    // of them to be checked.
    Candidate& remote = remote_[*known];
    if (remote.type == CandidateType::prflx && candidate.type != CandidateType::prflx) {
      remote = std::move(candidate);
      recompute_priorities();
      form_pairs_for_remote(*known);
    }
    return {};
  }
  if (remote_.size() >= config_.max_candidates) {
    return base::fail(errors::kCandidateLimit, "remote candidates");
  }
  remote_.push_back(std::move(candidate));
  form_pairs_for_remote(remote_.size() - 1);
  return {};
}

const Candidate* Agent::local_by_base(const SocketAddress& base) const {
  for (const auto& c : local_) {
    if (c.base == base && c.type != CandidateType::srflx) {
      return &c;
    }
  }
  return nullptr;
}

std::optional<std::size_t> Agent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> Agent::find_remote(const SocketAddress& address) const {
  for (std::size_t i = 0; i < remote_.size(); ++i) {
    if (remote_[i].address == address) {
      return i;
    }
  }
  return std::nullopt;
}

std::string Agent::foundation_of(const Pair& pair) const {
  return local_[pair.local].foundation + ":" + remote_[pair.remote].foundation;
}

// A server-reflexive candidate pairs as its base (RFC 8445 §6.1.2.4), and the base is itself a
// host candidate here, so server-reflexive candidates form no pairs of their own.
void Agent::form_pairs_for_local(std::size_t local) {
  if (local_[local].type == CandidateType::srflx) {
    return;
  }
  for (std::size_t r = 0; r < remote_.size(); ++r) {
    add_pair(local, r);
  }
}

void Agent::form_pairs_for_remote(std::size_t remote) {
  for (std::size_t l = 0; l < local_.size(); ++l) {
    if (local_[l].type != CandidateType::srflx) {
      add_pair(l, remote);
    }
  }
}

void Agent::add_pair(std::size_t local, std::size_t remote) {
  if (local_[local].address.ip.family != remote_[remote].address.ip.family ||
      find_pair(local, remote) || pairs_.size() >= config_.max_pairs) {
    return;
  }
  Pair p;
  p.local = local;
  p.remote = remote;
  pairs_.push_back(p);
  pairs_.back().priority =
      pair_priority(controlling_priority(pairs_.back()), controlled_priority(pairs_.back()));
  if (state_ == ConnectionState::failed && !selected_) {
    set_state(ConnectionState::checking);  // a new pair gives checking another chance
  }
}

std::uint32_t Agent::controlling_priority(const Pair& p) const {
  return role_ == Role::controlling ? local_[p.local].priority : remote_[p.remote].priority;
}

std::uint32_t Agent::controlled_priority(const Pair& p) const {
  return role_ == Role::controlling ? remote_[p.remote].priority : local_[p.local].priority;
}

void Agent::recompute_priorities() {
  for (auto& p : pairs_) {
    p.priority = pair_priority(controlling_priority(p), controlled_priority(p));
  }
}

// ---- input ----------------------------------------------------------------------------------

DatagramOutcome Agent::handle_datagram(Instant now, const SocketAddress& source,
                                       const SocketAddress& destination, base::ByteView bytes) {
  if (state_ == ConnectionState::closed || local_by_base(destination) == nullptr) {
    return DatagramOutcome::rejected;
  }
  // RFC 7983: a first byte of 0 to 3 is STUN.
  if (!bytes.empty() && bytes[0] < 4) {
    auto message = stun::parse_message(bytes, stun::ParseLimits{65535, 64});
    if (message) {
      handle_stun(now, source, destination, *message);
    }
    return DatagramOutcome::handled;
  }
  if (!find_remote(source) || state_ == ConnectionState::failed) {
    return DatagramOutcome::rejected;
  }
  return DatagramOutcome::application;
}

void Agent::handle_stun(Instant now, const SocketAddress& source, const SocketAddress& destination,
                        const stun::Message& message) {
  if (message.method != stun::method::kBinding) {
    return;
  }
  if (message.has(attr::kFingerprint) && !message.verify_fingerprint()) {
    return;  // RFC 8445 §7.3: a bad FINGERPRINT is silently dropped
  }
  switch (message.message_class) {
    case MessageClass::request:
      handle_request(now, source, destination, message);
      break;
    case MessageClass::success_response:
    case MessageClass::error_response:
      handle_response(now, source, destination, message);
      break;
    case MessageClass::indication:
      break;  // keepalive (RFC 8445 §11)
  }
}

void Agent::handle_request(Instant now, const SocketAddress& source,
                           const SocketAddress& destination, const stun::Message& message) {
  auto username = message.text(attr::kUsername);
  auto priority = message.u32(attr::kPriority);
  if (!username || !message.has(attr::kMessageIntegrity) || !priority) {
    respond_error(source, destination, message, 400, "Bad Request", false);
    return;
  }
  // RFC 8445 §7.3: the part before the colon is our own ufrag.
  auto ours = config_.local.ufrag + ":";
  bool user_ok = username->size() > ours.size() && username->substr(0, ours.size()) == ours;
  auto key = stun::short_term_key(config_.local.pwd);
  if (!user_ok || !message.verify_message_integrity(key.view())) {
    respond_error(source, destination, message, 401, "Unauthenticated", false);
    return;
  }
  if (resolve_role_conflict(source, destination, message)) {
    return;
  }
  respond_success(source, destination, message);
  if (state_ == ConnectionState::failed || state_ == ConnectionState::closed) {
    return;
  }
  const Candidate* local = local_by_base(destination);
  auto local_index = static_cast<std::size_t>(local - local_.data());
  auto remote = find_remote(source);
  if (!remote) {
    remote = learn_peer_reflexive(source, *priority);
    if (!remote) {
      return;
    }
  }
  add_pair(local_index, *remote);
  auto pair = find_pair(local_index, *remote);
  if (!pair) {
    return;
  }
  Pair& p = pairs_[*pair];
  if (message.has(attr::kUseCandidate) && role_ == Role::controlled) {
    // RFC 8445 §7.3.1.5: nominated now if already valid, otherwise once its check succeeds.
    latest_nomination_ = *pair;
    if (p.state == PairState::succeeded) {
      p.nominated = true;
      update_selected(now);
    } else {
      p.nominate_on_success = true;
      // Checks stop once a pair is selected; a controlling side that moves on to a pair we
      // never checked must still get it checked, or we would stay on the one it abandoned.
      if (selected_ && p.state != PairState::in_progress) {
        start_check(now, *pair, false, false);
      }
    }
  }
  // RFC 8445 §7.3.1.4: a triggered check, unless the pair is already being checked or valid.
  if (!selected_ && (p.state == PairState::frozen || p.state == PairState::waiting ||
                     p.state == PairState::failed)) {
    p.state = PairState::waiting;
    if (std::find(triggered_.begin(), triggered_.end(), *pair) == triggered_.end()) {
      triggered_.push_back(*pair);
    }
  }
}

// RFC 8445 §7.3.1.1. Returns true when we answered 487 and the request ends there.
bool Agent::resolve_role_conflict(const SocketAddress& source, const SocketAddress& destination,
                                  const stun::Message& message) {
  auto controlling = message.u64(attr::kIceControlling);
  auto controlled = message.u64(attr::kIceControlled);
  if (role_ == Role::controlling && controlling) {
    if (config_.tie_breaker >= *controlling) {
      respond_error(source, destination, message, 487, "Role Conflict", true);
      return true;
    }
    switch_role(Role::controlled);
  } else if (role_ == Role::controlled && controlled) {
    if (config_.tie_breaker >= *controlled) {
      switch_role(Role::controlling);
    } else {
      respond_error(source, destination, message, 487, "Role Conflict", true);
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> Agent::learn_peer_reflexive(const SocketAddress& source,
                                                       std::uint32_t priority) {
  if (remote_.size() >= config_.max_candidates) {
    return std::nullopt;
  }
  Candidate c;
  c.type = CandidateType::prflx;
  c.address = source;
  c.priority = priority;
  c.foundation = "prflx" + std::to_string(++prflx_count_);
  remote_.push_back(c);
  events_.push_back(RemoteCandidateLearnt{c});
  return remote_.size() - 1;
}

void Agent::respond_error(const SocketAddress& source, const SocketAddress& destination,
                          const stun::Message& request, int code, std::string_view reason,
                          bool with_integrity) {
  MessageBuilder b(request.method, MessageClass::error_response, request.transaction_id);
  b.add_error_code(code, reason);
  if (with_integrity) {
    b.add_message_integrity(stun::short_term_key(config_.local.pwd).view());
  }
  b.add_fingerprint();
  transmits_.push_back(Transmit{destination, source, b.finish()});
}

void Agent::respond_success(const SocketAddress& source, const SocketAddress& destination,
                            const stun::Message& request) {
  auto bytes =
      MessageBuilder(request.method, MessageClass::success_response, request.transaction_id)
          .add_xor_address(attr::kXorMappedAddress, source)
          .add_message_integrity(stun::short_term_key(config_.local.pwd).view())
          .add_fingerprint()
          .finish();
  transmits_.push_back(Transmit{destination, source, std::move(bytes)});
}

void Agent::handle_response(Instant now, const SocketAddress& source,
                            const SocketAddress& destination, const stun::Message& message) {
  auto it = transactions_.find(message.transaction_id);
  if (it == transactions_.end() || !remote_credentials_) {
    return;
  }
  // RFC 8445 §7.2.5.1 (via RFC 8489 §9.1.4): a response that fails integrity is dropped and the
  // transaction goes on, so a forged answer cannot end it.
  auto key = stun::short_term_key(remote_credentials_->pwd);
  if (!message.verify_message_integrity(key.view())) {
    return;
  }
  Transaction t = std::move(it->second);
  transactions_.erase(it);
  Pair& p = pairs_[t.pair];
  // RFC 8445 §7.2.5.2.1: the response must come back on the same pair of addresses.
  bool symmetric = source == remote_[p.remote].address && destination == local_[p.local].base;
  if (message.message_class == MessageClass::error_response) {
    auto error = message.error_code();
    if (error && error->code == 487 && symmetric && !t.consent) {
      // RFC 8445 §7.2.5.1: switch role if we still hold the one we sent, then check again.
      if (t.role_sent == role_) {
        switch_role(role_ == Role::controlling ? Role::controlled : Role::controlling);
      }
      p.state = PairState::waiting;
      triggered_.push_front(t.pair);
    } else if (!t.consent) {
      p.state = PairState::failed;
    }
  } else if (!symmetric) {
    if (!t.consent) {
      p.state = PairState::failed;
    }
  } else if (t.consent) {
    last_consent_ = now;
    if (t.transmits == 1) {
      p.rtt = now - t.last_sent;
    }
    if (state_ == ConnectionState::disconnected) {
      set_state(ConnectionState::connected);
    }
  } else {
    on_check_success(now, t.pair, t);
  }
  update_checking_failure();
}

void Agent::on_check_success(Instant now, std::size_t index, const Transaction& t) {
  Pair& p = pairs_[index];
  p.state = PairState::succeeded;
  if (t.transmits == 1) {
    p.rtt = now - t.last_sent;
  }
  // RFC 8445 §7.2.5.3.3: a success unfreezes the pairs of the same foundation.
  auto foundation = foundation_of(p);
  for (auto& other : pairs_) {
    if (other.state == PairState::frozen && foundation_of(other) == foundation) {
      other.state = PairState::waiting;
    }
  }
  if (!first_valid_) {
    first_valid_ = now;
  }
  if ((t.nominating && role_ == Role::controlling) ||
      (role_ == Role::controlled && p.nominate_on_success)) {
    p.nominated = true;
  }
  update_selected(now);
}

// ---- timers and checks ----------------------------------------------------------------------

void Agent::handle_timeout(Instant now) {
  if (state_ == ConnectionState::closed) {
    return;
  }
  run_retransmissions(now);
  run_consent(now);
  run_nomination(now);
  if (has_check_work() && (!next_check_ || now >= *next_check_)) {
    if (nominate_pending_) {
      start_check(now, *nominate_pending_, true, false);
      nominate_pending_.reset();
    } else if (auto pair = next_pair_to_check()) {
      start_check(now, *pair, false, false);
    }
    // Paced even when nothing could start (every frozen pair waits on a foundation still in
    // progress): otherwise the next timeout stays in the past and the caller spins on it.
    next_check_ = now + config_.ta;
  }
  update_checking_failure();
}

bool Agent::has_check_work() const {
  if (!remote_credentials_ || selected_ || state_ == ConnectionState::failed ||
      state_ == ConnectionState::closed) {
    return false;
  }
  if (nominate_pending_ || !triggered_.empty()) {
    return true;
  }
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
    return p.state == PairState::waiting || p.state == PairState::frozen;
  });
}

// RFC 8445 §6.1.4.2: triggered checks first, then the best Waiting pair, else unfreeze the best
// Frozen pair whose foundation has nothing Waiting or In-Progress.
std::optional<std::size_t> Agent::next_pair_to_check() {
  while (!triggered_.empty()) {
    auto index = triggered_.front();
    triggered_.pop_front();
    if (pairs_[index].state == PairState::waiting) {
      return index;
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::waiting &&
        (!best || pairs_[i].priority > pairs_[*best].priority)) {
      best = i;
    }
  }
  if (best) {
    return best;
  }
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::frozen ||
        (best && pairs_[i].priority <= pairs_[*best].priority)) {
      continue;
    }
    auto foundation = foundation_of(pairs_[i]);
    bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& o) {
      return (o.state == PairState::waiting || o.state == PairState::in_progress) &&
             foundation_of(o) == foundation;
    });
    if (!busy) {
      best = i;
    }
  }
  return best;
}

void Agent::start_check(Instant now, std::size_t index, bool nominating, bool consent) {
  auto id = stun::random_transaction_id();
  if (!id || !remote_credentials_) {
    return;
  }
  Pair& p = pairs_[index];
  const Candidate& local = local_[p.local];
  // RFC 8445 §7.1.1: PRIORITY is what a peer-reflexive candidate from this base would get.
  auto local_preference = static_cast<std::uint16_t>((local.priority >> 8) & 0xFFFF);
  MessageBuilder b(stun::method::kBinding, MessageClass::request, *id);
  b.add_text(attr::kUsername, remote_credentials_->ufrag + ":" + config_.local.ufrag)
      .add_u32(attr::kPriority, candidate_priority(CandidateType::prflx, local_preference))
      .add_u64(role_ == Role::controlling ? attr::kIceControlling : attr::kIceControlled,
               config_.tie_breaker);
  if (nominating) {
    b.add_flag(attr::kUseCandidate);
  }
  b.add_message_integrity(stun::short_term_key(remote_credentials_->pwd).view()).add_fingerprint();
  Transaction t;
  t.pair = index;
  t.nominating = nominating;
  t.consent = consent;
  t.role_sent = role_;
  t.request = b.finish();
  t.last_sent = now;
  t.rto = config_.initial_rto;
  t.deadline = now + t.rto;
  t.transmits = 1;
  transmits_.push_back(Transmit{local.base, remote_[p.remote].address, t.request});
  transactions_.emplace(*id, std::move(t));
  if (!consent) {
    p.state = PairState::in_progress;
  }
  if (state_ == ConnectionState::new_state) {
    set_state(ConnectionState::checking);
  }
}

void Agent::run_retransmissions(Instant now) {
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    Transaction& t = it->second;
    if (now < t.deadline) {
      ++it;
      continue;
    }
    if (t.transmits < config_.max_transmits) {
      Pair& p = pairs_[t.pair];
      transmits_.push_back(Transmit{local_[p.local].base, remote_[p.remote].address, t.request});
      ++t.transmits;
      t.last_sent = now;
      t.rto = std::min(t.rto * 2, config_.max_rto);
      t.deadline = now + t.rto;
      ++it;
      continue;
    }
    if (!t.consent) {
      pairs_[t.pair].state =
          PairState::failed;  // RFC 8445 §7.2.5.2: no answer after the last retransmission
    }
    it = transactions_.erase(it);
  }
}

bool Agent::nomination_in_flight() const {
  return nominate_pending_ ||
         std::any_of(transactions_.begin(), transactions_.end(),
                     [](const auto& entry) { return entry.second.nominating; });
}

// Regular nomination (RFC 8445 §8.1.1): the controlling agent picks its best valid pair once no
// pair of higher priority can still succeed, or when it has waited long enough.
void Agent::run_nomination(Instant now) {
  if (role_ != Role::controlling || selected_ || !first_valid_ || nomination_in_flight()) {
    return;
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::succeeded &&
        (!best || pairs_[i].priority > pairs_[*best].priority)) {
      best = i;
    }
  }
  if (!best) {
    return;
  }
  bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.priority > pairs_[*best].priority &&
           (p.state == PairState::frozen || p.state == PairState::waiting ||
            p.state == PairState::in_progress);
  });
  if (!better_pending || now >= *first_valid_ + config_.nomination_wait) {
    nominate_pending_ = best;
  }
}

void Agent::run_consent(Instant now) {
  if (!selected_ || !last_consent_ ||
      (state_ != ConnectionState::connected && state_ != ConnectionState::disconnected)) {
    return;
  }
  if (now - *last_consent_ >= config_.consent_timeout) {
    // RFC 7675 §5.1: consent expired; stop sending anything on the pair.
    transactions_.clear();
    set_state(ConnectionState::failed);
    return;
  }
  if (state_ == ConnectionState::connected && now - *last_consent_ >= config_.disconnected_after) {
    set_state(ConnectionState::disconnected);
  }
  if (next_consent_ && now >= *next_consent_) {
    start_check(now, *selected_, false, true);
    next_consent_ = now + jitter(config_.consent_interval);
  }
}

void Agent::update_selected(Instant now) {
  std::optional<std::size_t> best;
  // The controlled side uses the pair the controlling side nominated last: that is the one it
  // sends on and keeps answering consent on.
  if (role_ == Role::controlled && latest_nomination_) {
    const Pair& latest = pairs_[*latest_nomination_];
    if (latest.nominated && latest.state == PairState::succeeded) {
      best = latest_nomination_;
    }
  }
  for (std::size_t i = 0; !best && i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    if (p.nominated && p.state == PairState::succeeded &&
        (!best || p.priority > pairs_[*best].priority)) {
      best = i;
    }
  }
  if (!best || best == selected_) {
    return;
  }
  selected_ = best;
  triggered_.clear();
  nominate_pending_.reset();
  last_consent_ = now;
  next_consent_ = now + jitter(config_.consent_interval);
  events_.push_back(
      SelectedPairChanged{local_[pairs_[*best].local], remote_[pairs_[*best].remote]});
  set_state(ConnectionState::connected);
}

void Agent::update_checking_failure() {
  if (selected_ || state_ != ConnectionState::checking || pairs_.empty() || !triggered_.empty() ||
      nominate_pending_) {
    return;
  }
  bool all_failed = std::all_of(pairs_.begin(), pairs_.end(),
                                [](const Pair& p) { return p.state == PairState::failed; });
  if (all_failed) {
    set_state(ConnectionState::failed);
  }
}

std::optional<Instant> Agent::poll_timeout() const {
  if (state_ == ConnectionState::closed || state_ == ConnectionState::failed) {
    return std::nullopt;
  }
  std::optional<Instant> next;
  auto consider = [&next](Instant t) {
    if (!next || t < *next) {
      next = t;
    }
  };
  if (has_check_work()) {
    consider(next_check_.value_or(Instant{}));
  }
  for (const auto& [id, t] : transactions_) {
    consider(t.deadline);
  }
  if (role_ == Role::controlling && !selected_ && first_valid_ && !nomination_in_flight()) {
    consider(*first_valid_ + config_.nomination_wait);
  }
  if (selected_ && last_consent_) {
    if (next_consent_) {
      consider(*next_consent_);
    }
    if (state_ == ConnectionState::connected) {
      consider(*last_consent_ + config_.disconnected_after);
    }
    consider(*last_consent_ + config_.consent_timeout);
  }
  return next;
}

// ---- output and state -----------------------------------------------------------------------

std::optional<Transmit> Agent::poll_transmit() {
  if (transmits_.empty()) {
    return std::nullopt;
  }
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> Agent::poll_event() {
  if (events_.empty()) {
    return std::nullopt;
  }
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

base::Result<Transmit> Agent::make_transmit(base::ByteView bytes) const {
  if (!selected_ ||
      (state_ != ConnectionState::connected && state_ != ConnectionState::disconnected)) {
    return base::fail(errors::kNotConnected, std::string(to_string(state_)));
  }
  const Pair& p = pairs_[*selected_];
  return Transmit{local_[p.local].base, remote_[p.remote].address,
                  base::Bytes(bytes.begin(), bytes.end())};
}

std::optional<SelectedPair> Agent::selected_pair() const {
  if (!selected_) {
    return std::nullopt;
  }
  const Pair& p = pairs_[*selected_];
  return SelectedPair{local_[p.local], remote_[p.remote], p.rtt};
}

void Agent::close() {
  transactions_.clear();
  triggered_.clear();
  nominate_pending_.reset();
  set_state(ConnectionState::closed);
}

void Agent::set_state(ConnectionState state) {
  if (state_ != state) {
    state_ = state;
    events_.push_back(StateChanged{state});
  }
}

void Agent::switch_role(Role role) {
  role_ = role;
  recompute_priorities();
  events_.push_back(RoleChanged{role});
}

// Uniform in [0.8, 1.2] times `base` (RFC 7675 §5.1), from a xorshift generator.
Duration Agent::jitter(Duration base) {
  jitter_state_ ^= jitter_state_ << 13;
  jitter_state_ ^= jitter_state_ >> 7;
  jitter_state_ ^= jitter_state_ << 17;
  auto permille = 800 + static_cast<long>(jitter_state_ % 401);
  return base * permille / 1000;
}

}  // namespace webrtc::ice
