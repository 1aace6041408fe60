#pragma once
// Two DTLS endpoints joined by an in-memory link with a fake clock and scriptable loss.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/dtls/endpoint.hpp"
#include "tests/platform/webrtc/dtls/test_identity.hpp"

namespace webrtc::dtls::testing {

// DTLS record content type of a datagram's first record (22 = handshake, 20 = CCS, 21 = alert,
// 23 = application data).
inline int first_content_type(const base::Bytes& d) {
  return d.empty() ? -1 : d[0];
}

struct Side {
  TestIdentity identity;
  std::unique_ptr<Endpoint> endpoint;
  std::vector<base::Bytes> sent;  // every datagram it produced, delivered or not
  std::vector<base::Bytes> received;
  std::optional<PeerCertificate> peer;
  std::optional<KeyingMaterial> keys;
  bool connected = false;
  std::optional<base::Error> error;
  Instant error_at{};
  Instant timeout = Instant::max();
};

class EndpointPair {
 public:
  // Drop rule: (from_client, index of the datagram in that side's output, bytes) -> drop?
  using DropRule = std::function<bool(bool, std::size_t, const base::Bytes&)>;

  explicit EndpointPair(Config config = {}) : now_(Instant{} + std::chrono::hours(1)) {
    client_.identity = make_test_identity("client");
    server_.identity = make_test_identity("server");
    for (Side* s : {&client_, &server_}) {
      auto ep = Endpoint::create(s->identity.certificate_der, s->identity.private_key_der, now_,
                                 Version::kDtls12, config);
      EXPECT_TRUE(ep.has_value()) << ep.error().code << ": " << ep.error().detail;
      s->endpoint = std::move(*ep);
    }
    client_.endpoint->set_remote_fingerprint(server_.identity.fingerprint);
    server_.endpoint->set_remote_fingerprint(client_.identity.fingerprint);
  }

  Side& client() { return client_; }
  Side& server() { return server_; }
  Instant now() const { return now_; }
  void set_drop(DropRule rule) { drop_ = std::move(rule); }
  // Each batch of datagrams arrives in reverse order and/or twice.
  void set_reorder(bool reverse, bool duplicate) {
    reorder_ = reverse;
    duplicate_ = duplicate;
  }

  void start() {
    EXPECT_TRUE(server_.endpoint->set_active(false, now_).has_value());
    record(client_, client_.endpoint->set_active(true, now_));
  }

  // Moves datagrams both ways until neither side has output.
  void pump() {
    for (int round = 0; round < 1000; ++round) {
      const bool moved_a = drain(client_, server_, true);
      const bool moved_b = drain(server_, client_, false);
      if (!moved_a && !moved_b) {
        return;
      }
    }
    ADD_FAILURE() << "link did not settle";
  }

  // Pumps and advances the fake clock from timeout to timeout until `done` or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const Instant end = now_ + limit;
    for (;;) {
      pump();
      if (done()) {
        return true;
      }
      const Instant next = std::min(client_.timeout, server_.timeout);
      if (next == Instant::max() || next > end) {
        return false;
      }
      now_ = std::max(now_, next);
      record(client_, client_.endpoint->handle_timeout(now_));
      record(server_, server_.endpoint->handle_timeout(now_));
    }
  }

  bool handshake(std::chrono::seconds limit = std::chrono::seconds(60)) {
    start();
    return run_until([&] { return client_.connected && server_.connected; }, limit);
  }

 private:
  void record(Side& side, const base::Status& status) {
    if (!status && !side.error) {
      side.error = status.error();
      side.error_at = now_;
    }
  }

  void deliver(Side& to, std::vector<base::Bytes>& batch) {
    if (reorder_) {
      std::reverse(batch.begin(), batch.end());
    }
    for (const auto& d : batch) {
      for (int copy = 0; copy < (duplicate_ ? 2 : 1); ++copy) {
        record(to, to.endpoint->handle_datagram(d, now_));
      }
    }
  }

  bool drain(Side& from, Side& to, bool from_client) {
    bool moved = false;
    std::vector<std::uint8_t> buf(65536);
    std::vector<base::Bytes> batch;  // delivered once `from` has nothing more to say
    for (;;) {
      auto out = from.endpoint->poll_output(buf);
      if (!out) {
        ADD_FAILURE() << out.error().code;
        return moved;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        base::Bytes d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(t->size));
        const std::size_t index = from.sent.size();
        from.sent.push_back(d);
        const bool dropped = drop_ && drop_(from_client, index, d);
        if (std::getenv("DTLS_TRACE") != nullptr) {
          std::fprintf(stderr, "t=%lld %s #%zu len=%zu type=%d%s\n",
                       static_cast<long long>((now_ - Instant{}).count() / 1000000),
                       from_client ? "C->S" : "S->C", index, d.size(), first_content_type(d),
                       dropped ? " DROPPED" : "");
        }
        if (!dropped) {
          batch.push_back(std::move(d));
        }
        moved = true;
      } else if (auto* a = std::get_if<ApplicationData>(&*out)) {
        from.received.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(a->size));
      } else if (auto* p = std::get_if<PeerCertificate>(&*out)) {
        from.peer = std::move(*p);
      } else if (auto* k = std::get_if<KeyingMaterial>(&*out)) {
        from.keys = std::move(*k);
      } else if (std::holds_alternative<Connected>(*out)) {
        from.connected = true;
      } else if (auto* to_at = std::get_if<Timeout>(&*out)) {
        from.timeout = to_at->at;
        deliver(to, batch);
        return moved;
      }
    }
  }

  Instant now_;
  Side client_;
  Side server_;
  DropRule drop_;
  bool reorder_ = false;
  bool duplicate_ = false;
};

}  // namespace webrtc::dtls::testing
