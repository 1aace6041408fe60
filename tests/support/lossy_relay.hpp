#pragma once
// A UDP relay on 127.0.0.1 that drops and delays datagrams, standing between WebRTC peers on
// loopback so that a test or a benchmark sees a lossy, distant path.
//
// Each peer is given a stand-in port: a datagram sent to the stand-in of X by another known
// peer Y reaches X's real address from Y's stand-in, after the delay, unless it is dropped.
// Peers only learn stand-ins, so every datagram between them passes the relay.
//
//   LossyRelay relay({.loss = 0.05, .delay = 20ms});
//   std::uint16_t a_port = relay.stand_in_for(a_real);   // put into the SDP B gets
//   std::uint16_t b_port = relay.stand_in_for(b_real);   // put into the SDP A gets
//
// Datagrams from unknown senders are dropped. One thread of its own; stops when destroyed.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct LossOptions {
  double loss = 0.05;                   // chance of dropping each datagram
  std::chrono::milliseconds delay{20};  // added to each datagram, each way
  std::uint32_t seed = 1;               // the drops repeat for a seed
  std::size_t max_queued = 200000;      // held datagrams beyond this are dropped
};

class LossyRelay {
 public:
  explicit LossyRelay(LossOptions options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // The stand-in port on 127.0.0.1 for the peer at `real` (IPv4), opened on first call.
  // 0 when no socket could be opened. Any thread.
  std::uint16_t stand_in_for(const sockaddr_in& real);

  // Datagrams forwarded and dropped so far.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  struct Peer;
  struct Held;
  void run();
  void receive_from(std::size_t index, std::vector<Held>& held, std::uint32_t& random);
  void send_due(std::vector<Held>& held);

  LossOptions options_;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the relay's poll
  mutable std::mutex mutex_;
  std::vector<Peer> peers_;  // guarded by mutex_; the relay thread copies it each round
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// Rewrites an SDP so that its peer is reached through `relay`: the first IPv4 UDP host
// candidate (a loopback one when there is one) is kept, pointed at its stand-in, and every
// other candidate line is removed. The SDP is returned unchanged when it has no such candidate.
std::string route_through(LossyRelay& relay, const std::string& sdp);

}  // namespace testing_support
