#pragma once
// Runs of UDP datagrams in one system call each. A session moves its data as many datagrams of
// one size to one peer; Linux can send such a run as one buffer that it cuts into datagrams
// itself (UDP_SEGMENT) and hand a receiver such a run whole (UDP_GRO), which costs a fraction
// of a call per datagram. Peers see ordinary datagrams either way.

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <functional>
#include <span>

#include "platform/base/bytes.hpp"

namespace quillmere::private_link::webrtc_actor {

// The kernel's limit on the datagrams of one segmented send.
inline constexpr std::size_t kMaxRunDatagrams = 64;
// Below the largest UDP payload of IPv4 and IPv6 alike.
inline constexpr std::size_t kMaxRunBytes = 65000;

// Whether `next` may follow `run` in one segmented send: every datagram but the last has the
// size of the first, and the last is no larger.
bool fits_run(std::span<const base::ByteView> run, base::ByteView next);

struct SendOutcome {
  std::size_t sent = 0;      // datagrams handed to the kernel (or lost, as UDP allows)
  bool would_block = false;  // the socket's buffer is full: wait until it is writable
};

// Sends `run` (which fits_run built) to `to`. `segmented` says whether this socket may still
// try a segmented send; it is cleared for good when the kernel refuses one, and the run then
// goes one datagram at a time.
SendOutcome send_run(int fd, const asio::ip::udp::endpoint& to, std::span<const base::ByteView> run,
                     bool& segmented);

// Asks the kernel to hand back runs whole; false where it cannot (datagrams then come singly).
bool enable_receive_runs(int fd);

enum class ReadOutcome { read, empty, failed };

// Reads one datagram, or one run, into `buffer` (at least 64 KiB) and gives each datagram to
// `each` in order. "failed" is a receive error such as an ICMP report; the socket stays usable.
ReadOutcome read_run(
    int fd, base::Bytes& buffer,
    const std::function<void(const asio::ip::udp::endpoint& from, base::ByteView datagram)>& each);

}  // namespace quillmere::private_link::webrtc_actor
