#pragma once
// Two peer connections joined by an in-memory network on a fake clock: every transmit is
// delivered to the peer that owns its destination address.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace webrtc::peer::testing {

// One time line for the whole binary: the SCTP library's timers are process-wide.
inline Instant& fake_now() {
  static Instant now = Instant{} + std::chrono::hours(1);
  return now;
}

inline crypto::DtlsCertificate make_certificate() {
  auto cert = quillmere::private_link::generate_self_signed_dtls_cert();
  EXPECT_TRUE(cert) << cert.error().code;
  return cert ? std::move(*cert) : crypto::DtlsCertificate{};
}

inline PeerConfig make_config(const ice::SocketAddress& host) {
  PeerConfig config;
  config.crypto = quillmere::private_link::make_crypto_provider();
  config.certificate = make_certificate();
  config.local_candidates.push_back(ice::make_host_candidate(host));
  return config;
}

struct Peer {
  std::unique_ptr<PeerConnection> pc;
  std::vector<ice::SocketAddress> addresses;
  std::vector<Event> events;
  std::deque<ice::Transmit> inbox;
  bool unreachable = false;                        // datagrams to this peer are lost
  std::function<bool(const ice::Transmit&)> drop;  // true: this datagram to the peer is lost

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const T* v = std::get_if<T>(&e)) {
        out.push_back(*v);
      }
    }
    return out;
  }

  std::optional<ChannelOpened> opened(const std::string& label) const {
    for (const auto& o : all<ChannelOpened>()) {
      if (o.label == label) {
        return o;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : all<ChannelMessage>()) {
      out.emplace_back(m.data.begin(), m.data.end());
    }
    return out;
  }
};

class Network {
 public:
  Peer a;
  Peer b;

  Peer* owner(const ice::SocketAddress& address) {
    for (Peer* p : {&a, &b}) {
      for (const auto& own : p->addresses) {
        if (own == address) {
          return p;
        }
      }
    }
    return nullptr;
  }

  // Moves datagrams and events; when nothing moves, advances the clock to the earlier wake-up
  // (at most 10 ms ahead) and runs both timers.
  void step() {
    bool moved = false;
    for (Peer* p : {&a, &b}) {
      while (auto t = p->pc->poll_transmit()) {
        Peer* to = owner(t->destination);
        if (to && !to->unreachable && !(to->drop && to->drop(*t))) {
          to->inbox.push_back(std::move(*t));
        }
        moved = true;
      }
    }
    for (Peer* p : {&a, &b}) {
      while (!p->inbox.empty()) {
        ice::Transmit t = std::move(p->inbox.front());
        p->inbox.pop_front();
        p->pc->handle_datagram(fake_now(), t.source, t.destination, t.bytes);
        moved = true;
      }
      while (auto e = p->pc->poll_event()) {
        p->events.push_back(std::move(*e));
      }
    }
    if (!moved) {
      Instant next = fake_now() + std::chrono::milliseconds(10);
      for (Peer* p : {&a, &b}) {
        if (auto t = p->pc->poll_timeout()) {
          next = std::max(fake_now(), std::min(next, *t));
        }
      }
      fake_now() = next == fake_now() ? next + std::chrono::milliseconds(1) : next;
      for (Peer* p : {&a, &b}) {
        p->pc->handle_timeout(fake_now());
        while (auto e = p->pc->poll_event()) {
          p->events.push_back(std::move(*e));
        }
      }
    }
  }

  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const Instant end = fake_now() + limit;
    while (!done()) {
      if (fake_now() > end) {
        ADD_FAILURE() << "condition not reached in fake time";
        return false;
      }
      step();
    }
    return true;
  }
};

}  // namespace webrtc::peer::testing
