#include "platform/webrtc/turn/client.hpp"

#include <algorithm>

#include "platform/webrtc/stun/credentials.hpp"
#include "platform/webrtc/turn/errors.hpp"

namespace webrtc::turn {

namespace attr = stun::attr;
using stun::MessageBuilder;
using stun::MessageClass;

namespace {

using namespace std::chrono_literals;

constexpr Duration kPermissionLifetime = 300s;  // RFC 8656 §9
constexpr Duration kChannelLifetime = 600s;     // RFC 8656 §12
constexpr Duration kDefaultLifetime = 600s;     // RFC 8656 §7.2
constexpr std::size_t kMaxRealmOrNonce = 763;   // RFC 8489 §14.9, §14.10
constexpr int kMaxChallenges = 3;               // one 401, then stale nonces

std::uint16_t method_of(int kind) {
  static constexpr std::uint16_t kMethods[] = {stun::method::kAllocate, stun::method::kRefresh,
                                               stun::method::kCreatePermission,
                                               stun::method::kChannelBind};
  return kMethods[kind];
}

bool offers(const std::vector<stun::PasswordAlgorithm>& list, std::uint16_t algorithm) {
  return std::any_of(list.begin(), list.end(),
                     [algorithm](const auto& a) { return a.algorithm == algorithm; });
}

}  // namespace

Client::Client(ClientConfig config, Instant now) : config_(std::move(config)) {
  send_request(now, Request{Kind::allocate}, 0);
}

// ---- requests ---------------------------------------------------------------------------

void Client::send_request(Instant now, Request request, int challenges) {
  auto id = stun::random_transaction_id();
  if (!id) {
    fail_allocation(errors::kRandomFailed, id.error().detail);
    return;
  }
  Transaction t;
  t.request = request;
  t.bytes = build(request, *id);
  t.rto = config_.initial_rto;
  t.deadline = now + (config_.stream ? config_.stream_timeout : t.rto);
  t.transmits = 1;
  t.challenges = challenges;
  transmits_.push_back(Transmit{config_.server, t.bytes});
  transactions_.emplace(*id, std::move(t));
}

base::Bytes Client::build(const Request& r, const stun::TransactionId& id) const {
  MessageBuilder b(method_of(static_cast<int>(r.kind)), MessageClass::request, id);
  switch (r.kind) {
    case Kind::allocate:
      b.add_requested_transport(stun::kTransportUdp);
      break;
    case Kind::refresh:
      if (r.deallocate) {
        b.add_u32(attr::kLifetime, 0);
      }
      break;
    case Kind::permission:
      b.add_xor_address(attr::kXorPeerAddress, SocketAddress{r.peer_ip, 0});
      break;
    case Kind::channel_bind:
      b.add_channel_number(r.channel).add_xor_address(attr::kXorPeerAddress, r.peer);
      break;
  }
  if (!realm_ || !nonce_) {
    return b.finish();  // RFC 8656 §7.1: the first Allocate goes without credentials
  }
  b.add_text(attr::kUsername, config_.username)
      .add_text(attr::kRealm, *realm_)
      .add_text(attr::kNonce, *nonce_);
  if (password_algorithms_) {
    // RFC 8489 §9.2.4: echo the server's list and name the algorithm of the key.
    b.add(attr::kPasswordAlgorithms, *password_algorithms_)
        .add_password_algorithm(stun::PasswordAlgorithm{chosen_algorithm_, {}});
  }
  if (config_.integrity == Integrity::sha256) {
    b.add_message_integrity_sha256(key_.view());
  } else {
    b.add_message_integrity(key_.view());
  }
  return b.finish();
}

// ---- input ------------------------------------------------------------------------------

void Client::handle_input(Instant now, const SocketAddress& from, base::ByteView bytes) {
  if (closed_) {
    return;
  }
  if (!config_.stream) {
    if (from == config_.server) {
      handle_message(now, bytes);
    }
    return;
  }
  auto pushed = framer_.push(bytes);
  while (pushed) {
    auto message = framer_.next();
    if (!message) {
      pushed = base::fail(message.error());
      break;
    }
    if (!*message) {
      return;
    }
    handle_message(now, **message);
    if (closed_) {
      return;
    }
  }
  closed_ = true;
  fail_allocation(errors::kStreamFraming, pushed.error().detail);
}

void Client::handle_message(Instant now, base::ByteView bytes) {
  if (is_channel_data(bytes)) {
    handle_channel_data(bytes);
    return;
  }
  auto message = stun::parse_message(bytes);
  if (!message) {
    return;
  }
  if (message->message_class == MessageClass::indication) {
    handle_indication(*message);
  } else if (message->message_class != MessageClass::request) {
    handle_response(now, *message);
  }
}

void Client::handle_channel_data(base::ByteView bytes) {
  auto data = parse_channel_data(bytes);
  if (!data) {
    return;
  }
  auto it = channel_peers_.find(data->channel);
  if (it == channel_peers_.end() || !channels_[it->second].bound) {
    return;
  }
  peer_data_.push_back(PeerData{it->second, base::Bytes(data->data.begin(), data->data.end())});
}

void Client::handle_indication(const stun::Message& message) {
  if (message.method != stun::method::kData || !allocated()) {
    return;
  }
  auto peer = message.xor_address(attr::kXorPeerAddress);
  const stun::Attribute* data = message.find(attr::kData);
  if (!peer || data == nullptr) {
    return;
  }
  peer_data_.push_back(PeerData{*peer, data->value});
}

// Takes REALM, NONCE and PASSWORD-ALGORITHMS from a 401 or 438 and derives the key.
bool Client::take_challenge(const stun::Message& message) {
  auto realm = message.text(attr::kRealm);
  auto nonce = message.text(attr::kNonce);
  if (nonce && !nonce->empty() && nonce->size() < kMaxRealmOrNonce) {
    nonce_ = std::string(*nonce);
  } else {
    return false;
  }
  if (realm && !realm->empty() && realm->size() < kMaxRealmOrNonce) {
    realm_ = std::string(*realm);
  }
  if (!realm_) {
    return false;
  }
  std::uint16_t algorithm = stun::kPasswordAlgorithmMd5;
  password_algorithms_.reset();
  if (const stun::Attribute* raw = message.find(attr::kPasswordAlgorithms)) {
    auto list = message.password_algorithms();
    if (!list) {
      return false;
    }
    password_algorithms_ = raw->value;
    bool want_sha256 = config_.integrity == Integrity::sha256;
    if ((want_sha256 || !offers(*list, stun::kPasswordAlgorithmMd5)) &&
        offers(*list, stun::kPasswordAlgorithmSha256)) {
      algorithm = stun::kPasswordAlgorithmSha256;
    } else if (!offers(*list, stun::kPasswordAlgorithmMd5)) {
      return false;
    }
  }
  auto key = stun::long_term_key(algorithm, config_.username, *realm_, config_.password);
  if (!key) {
    return false;
  }
  key_ = std::move(*key);
  chosen_algorithm_ = algorithm;
  return true;
}

bool Client::verify(const stun::Message& message) const {
  if (!realm_) {
    return true;  // the server never asked for credentials
  }
  return message.verify_message_integrity_sha256(key_.view()) ||
         message.verify_message_integrity(key_.view());
}

void Client::handle_response(Instant now, const stun::Message& message) {
  auto it = transactions_.find(message.transaction_id);
  if (it == transactions_.end()) {
    return;
  }
  if (message.message_class == MessageClass::success_response) {
    if (!verify(message)) {
      return;  // a forged or garbled success: keep waiting for the real one
    }
    Transaction t = std::move(it->second);
    transactions_.erase(it);
    on_success(now, t, message);
    return;
  }
  Transaction t = std::move(it->second);
  transactions_.erase(it);
  auto error = message.error_code();
  int code = error ? error->code : 0;
  bool first_401 = code == 401 && !realm_;
  bool stale = code == 438 && realm_;
  if ((first_401 || stale) && t.challenges < kMaxChallenges && take_challenge(message)) {
    send_request(now, t.request, t.challenges + 1);
    return;
  }
  on_failure(now, t, error ? std::to_string(code) + " " + error->reason : "error response");
}

// ---- outcomes ---------------------------------------------------------------------------

void Client::on_success(Instant now, const Transaction& t, const stun::Message& message) {
  const Request& r = t.request;
  auto lifetime_of = [&message]() -> Duration {
    auto seconds = message.u32(attr::kLifetime);
    return seconds ? Duration(std::chrono::seconds(*seconds)) : kDefaultLifetime;
  };
  switch (r.kind) {
    case Kind::allocate: {
      auto relayed = message.xor_address(attr::kXorRelayedAddress);
      if (!relayed) {
        fail_allocation(errors::kAllocationRejected, "no XOR-RELAYED-ADDRESS");
        return;
      }
      relayed_ = relayed;
      mapped_ = message.xor_address(attr::kXorMappedAddress);
      Duration lifetime = lifetime_of();
      expires_ = now + lifetime;
      refresh_at_ = now + std::max(lifetime - config_.renew_margin, lifetime / 2);
      events_.push_back(AllocationCreated{*relayed_, mapped_.value_or(SocketAddress{}), lifetime});
      break;
    }
    case Kind::refresh: {
      if (r.deallocate) {
        break;
      }
      refresh_pending_ = false;
      Duration lifetime = lifetime_of();
      if (lifetime <= Duration::zero()) {
        fail_allocation(errors::kAllocationExpired, "refresh granted no lifetime");
        return;
      }
      expires_ = now + lifetime;
      refresh_at_ = now + std::max(lifetime - config_.renew_margin, lifetime / 2);
      break;
    }
    case Kind::permission: {
      Permission& p = permissions_[r.peer_ip];
      bool first = !p.installed;
      p.installed = true;
      p.pending = false;
      p.expires = now + kPermissionLifetime;
      if (first) {
        events_.push_back(PermissionCreated{r.peer_ip});
      }
      break;
    }
    case Kind::channel_bind: {
      Channel& c = channels_[r.peer];
      bool first = !c.bound;
      c.bound = true;
      c.pending = false;
      c.expires = now + kChannelLifetime;
      // RFC 8656 §12.2: a ChannelBind also installs or refreshes the permission.
      Permission& p = permissions_[r.peer.ip];
      p.installed = true;
      p.expires = now + kPermissionLifetime;
      if (first) {
        events_.push_back(ChannelBound{r.peer, c.number});
      }
      break;
    }
  }
}

void Client::on_failure(Instant, const Transaction& t, const std::string& detail) {
  const Request& r = t.request;
  switch (r.kind) {
    case Kind::allocate:
      fail_allocation(
          detail == "timeout" ? errors::kTransactionTimeout : errors::kAllocationRejected, detail);
      break;
    case Kind::refresh:
      if (!r.deallocate) {
        fail_allocation(errors::kAllocationExpired, "refresh: " + detail);
      }
      break;
    case Kind::permission: {
      Permission& p = permissions_[r.peer_ip];
      p.pending = false;
      p.installed = false;
      p.failed = true;
      events_.push_back(PermissionFailed{r.peer_ip});
      break;
    }
    case Kind::channel_bind: {
      // No channel then: datagrams keep going as Send indications; not asked again.
      Channel& c = channels_[r.peer];
      c.pending = false;
      c.bound = false;
      channel_peers_.erase(c.number);
      break;
    }
  }
}

void Client::fail_allocation(base::ErrorCode code, std::string detail) {
  if (failed_) {
    return;
  }
  failed_ = true;
  transactions_.clear();
  events_.push_back(AllocationFailed{std::string(code), std::move(detail)});
}

// ---- timers -----------------------------------------------------------------------------

Duration Client::last_wait(const Transaction&) const {
  return config_.initial_rto * config_.last_wait_factor;
}

void Client::handle_timeout(Instant now) {
  if (closed_) {
    return;
  }
  std::vector<Transaction> expired;
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    Transaction& t = it->second;
    if (now < t.deadline) {
      ++it;
      continue;
    }
    if (!config_.stream && t.transmits < config_.max_transmits) {
      transmits_.push_back(Transmit{config_.server, t.bytes});
      ++t.transmits;
      t.rto *= 2;
      t.deadline = now + (t.transmits == config_.max_transmits ? last_wait(t) : t.rto);
      ++it;
      continue;
    }
    expired.push_back(std::move(t));
    it = transactions_.erase(it);
  }
  for (const auto& t : expired) {
    on_failure(now, t, "timeout");
  }
  renew(now);
}

void Client::renew(Instant now) {
  if (!allocated() || failed_) {
    return;
  }
  if (now >= expires_) {
    fail_allocation(errors::kAllocationExpired, "lifetime ran out");
    return;
  }
  if (now >= refresh_at_ && !refresh_pending_) {
    refresh_pending_ = true;
    send_request(now, Request{Kind::refresh}, 0);
  }
  for (auto& [ip, p] : permissions_) {
    if (p.installed && !p.pending && now >= p.expires - config_.renew_margin) {
      p.pending = true;
      Request r{Kind::permission};
      r.peer_ip = ip;
      send_request(now, r, 0);
    }
  }
  for (auto& [peer, c] : channels_) {
    if (c.bound && !c.pending && now >= c.expires - config_.renew_margin) {
      c.pending = true;
      Request r{Kind::channel_bind};
      r.peer = peer;
      r.channel = c.number;
      send_request(now, r, 0);
    }
  }
}

std::optional<Instant> Client::poll_timeout() const {
  if (closed_) {
    return std::nullopt;
  }
  std::optional<Instant> next;
  auto consider = [&next](Instant t) {
    if (!next || t < *next) {
      next = t;
    }
  };
  for (const auto& [id, t] : transactions_) {
    consider(t.deadline);
  }
  if (allocated() && !failed_) {
    consider(expires_);
    if (!refresh_pending_) {
      consider(refresh_at_);
    }
    for (const auto& [ip, p] : permissions_) {
      if (p.installed && !p.pending) {
        consider(p.expires - config_.renew_margin);
      }
    }
    for (const auto& [peer, c] : channels_) {
      if (c.bound && !c.pending) {
        consider(c.expires - config_.renew_margin);
      }
    }
  }
  return next;
}

// ---- peers ------------------------------------------------------------------------------

bool Client::create_permission(Instant now, const IpAddress& peer) {
  if (!allocated() || failed_ || closed_) {
    return false;
  }
  if (permissions_.count(peer) != 0) {
    return true;
  }
  if (permissions_.size() >= config_.max_permissions) {
    return false;
  }
  permissions_[peer].pending = true;
  Request r{Kind::permission};
  r.peer_ip = peer;
  send_request(now, r, 0);
  return true;
}

std::optional<Transmit> Client::send_to(Instant now, const SocketAddress& peer,
                                        base::ByteView data) {
  if (!allocated() || failed_ || closed_) {
    return std::nullopt;
  }
  auto p = permissions_.find(peer.ip);
  if (p == permissions_.end() || !p->second.installed) {
    return std::nullopt;
  }
  auto c = channels_.find(peer);
  if (c != channels_.end() && c->second.bound) {
    return Transmit{config_.server, make_channel_data(c->second.number, data, config_.stream)};
  }
  if (config_.use_channels && c == channels_.end() && next_channel_ <= kMaxChannel) {
    Channel& fresh = channels_[peer];
    fresh.number = next_channel_++;
    fresh.pending = true;
    channel_peers_[fresh.number] = peer;
    Request r{Kind::channel_bind};
    r.peer = peer;
    r.channel = fresh.number;
    send_request(now, r, 0);
  }
  auto id = stun::random_transaction_id();
  if (!id) {
    return std::nullopt;
  }
  auto bytes = MessageBuilder(stun::method::kSend, MessageClass::indication, *id)
                   .add_xor_address(attr::kXorPeerAddress, peer)
                   .add(attr::kData, data)
                   .finish();
  return Transmit{config_.server, std::move(bytes)};
}

// ---- output -----------------------------------------------------------------------------

std::optional<Transmit> Client::poll_transmit() {
  if (transmits_.empty()) {
    return std::nullopt;
  }
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> Client::poll_event() {
  if (events_.empty()) {
    return std::nullopt;
  }
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<PeerData> Client::poll_peer_data() {
  if (peer_data_.empty()) {
    return std::nullopt;
  }
  PeerData d = std::move(peer_data_.front());
  peer_data_.pop_front();
  return d;
}

void Client::close(Instant now) {
  if (closed_) {
    return;
  }
  if (allocated() && !failed_) {
    Request r{Kind::refresh};
    r.deallocate = true;
    send_request(now, r, 0);
  }
  transactions_.clear();
  closed_ = true;
}

}  // namespace webrtc::turn
