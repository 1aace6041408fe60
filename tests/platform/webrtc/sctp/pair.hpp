#pragma once
// Two associations joined by an in-memory link on a fake clock, with scripted loss,
// reordering and stalls.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/webrtc/sctp/association.hpp"

namespace webrtc::sctp::testing {

// One fake time line for the whole test binary: the SCTP library's timers are process-wide,
// so every pair continues where the previous one stopped.
inline Instant& fake_now() {
  static Instant now = Instant{} + std::chrono::hours(1);
  return now;
}

struct Side {
  std::unique_ptr<Association> assoc;
  std::vector<Event> events;
  std::deque<base::Bytes> in_flight;             // packets on their way to this side
  std::function<bool(const base::Bytes&)> drop;  // true: the packet is lost
  bool stalled = false;                          // hold packets for this side
  std::size_t largest_packet = 0;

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

  template <class T>
  std::size_t count() const {
    return all<T>().size();
  }

  std::vector<ChannelMessage> messages(ChannelId id) const {
    std::vector<ChannelMessage> out;
    for (const auto& m : all<ChannelMessage>()) {
      if (m.id == id) {
        out.push_back(m);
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
};

class Pair {
 public:
  struct RealClock {};

  explicit Pair(AssociationConfig ca = {}, AssociationConfig cb = {}) { create(ca, cb); }
  // On steady_clock: for pairs driven from several threads at once, and wherever loss must be
  // repaired (the library retransmits only chunks whose wall-clock age exceeds the RTO).
  explicit Pair(RealClock, AssociationConfig ca = {}, AssociationConfig cb = {})
      : real_clock_(true) {
    create(ca, cb);
  }

  Side a;                // the DTLS client
  Side b;                // the DTLS server
  bool reorder = false;  // swap neighbouring packets now and then
  std::mt19937 rng{1234};

  Instant now() const { return real_clock_ ? std::chrono::steady_clock::now() : fake_now(); }

  void connect() {
    ASSERT_TRUE(a.assoc->connect(DtlsRole::client, now()));
    ASSERT_TRUE(b.assoc->connect(DtlsRole::server, now()));
  }

  // Moves packets and events; advances the fake clock by one timer interval when idle.
  void step() {
    bool moved = collect(a, b);
    moved = collect(b, a) || moved;
    moved = deliver(a) || moved;
    moved = deliver(b) || moved;
    gather(a);
    gather(b);
    if (!moved) {
      if (real_clock_) {
        wait_for_timers();
      } else {
        fake_now() += std::chrono::milliseconds(10);
      }
      a.assoc->handle_timeout(now());
      b.assoc->handle_timeout(now());
      gather(a);
      gather(b);
    }
  }

  // Steps until `done` holds; fails the test after `limit` of fake time.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const Instant end = now() + limit;
    while (!done()) {
      if (now() > end) {
        ADD_FAILURE() << "condition not reached in time";
        return false;
      }
      step();
    }
    return true;
  }

  bool up() {
    connect();
    return run_until(
        [&] { return a.count<AssociationUp>() == 1 && b.count<AssociationUp>() == 1; });
  }

 private:
  void create(const AssociationConfig& ca, const AssociationConfig& cb) {
    auto a_assoc = Association::create(ca);
    auto b_assoc = Association::create(cb);
    EXPECT_TRUE(a_assoc && b_assoc);
    a.assoc = std::move(*a_assoc);
    b.assoc = std::move(*b_assoc);
  }

  bool real_clock_ = false;

  // Nothing is in flight: wait for the earlier of the two associations' timers, as a real
  // event loop would in poll().
  void wait_for_timers() const {
    Instant at = now() + std::chrono::milliseconds(10);
    for (const Side* side : {&a, &b}) {
      if (auto t = side->assoc->poll_timeout()) {
        at = std::min(at, *t);
      }
    }
    std::this_thread::sleep_until(at);
  }

  bool collect(Side& from, Side& to) {
    bool any = false;
    while (auto packet = from.assoc->poll_transmit()) {
      any = true;
      from.largest_packet = std::max(from.largest_packet, packet->size());
      if (to.drop && to.drop(*packet)) {
        continue;
      }
      to.in_flight.push_back(std::move(*packet));
    }
    return any;
  }

  bool deliver(Side& to) {
    if (to.stalled || to.in_flight.empty()) {
      return false;
    }
    if (reorder && to.in_flight.size() > 1 && rng() % 4 == 0) {
      std::swap(to.in_flight[0], to.in_flight[1]);
    }
    while (!to.in_flight.empty()) {
      base::Bytes packet = std::move(to.in_flight.front());
      to.in_flight.pop_front();
      to.assoc->handle_packet(packet, now());
    }
    return true;
  }

  static void gather(Side& side) {
    while (auto e = side.assoc->poll_event()) {
      side.events.push_back(std::move(*e));
    }
  }
};

// Drops each packet with probability `percent`, from a fixed seed.
inline std::function<bool(const base::Bytes&)> lossy(int percent, unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, percent](const base::Bytes&) { return static_cast<int>((*rng)() % 100) < percent; };
}

inline base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  }
  return b;
}

}  // namespace webrtc::sctp::testing
