#include "src/private_link/webrtc_actor/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillmere::private_link::webrtc_actor {
namespace {

bool is_would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Errors that say the kernel or the path cannot take a segmented send at all.
bool refuses_segments(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP ||
         error == EMSGSIZE;
}

SendOutcome send_each(int fd, const asio::ip::udp::endpoint& to,
                      std::span<const base::ByteView> run) {
  SendOutcome out;
  for (const auto& datagram : run) {
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, to.data(), to.size());
    if (n < 0 && is_would_block(errno)) {
      out.would_block = true;
      return out;
    }
    ++out.sent;  // any other error loses the datagram, as UDP may
  }
  return out;
}

}  // namespace

bool fits_run(std::span<const base::ByteView> run, base::ByteView next) {
  if (run.empty()) {
    return true;
  }
  const std::size_t size = run.front().size();
  std::size_t bytes = next.size();
  for (const auto& datagram : run) {
    bytes += datagram.size();
  }
  return run.size() < kMaxRunDatagrams && bytes <= kMaxRunBytes && run.back().size() == size &&
         next.size() <= size && !next.empty();
}

SendOutcome send_run(int fd, const asio::ip::udp::endpoint& to, std::span<const base::ByteView> run,
                     bool& segmented) {
  if (run.size() < 2 || !segmented) {
    return send_each(fd, to, run);
  }
  std::array<iovec, kMaxRunDatagrams> parts{};
  for (std::size_t i = 0; i < run.size(); ++i) {
    parts[i].iov_base = const_cast<std::uint8_t*>(run[i].data());
    parts[i].iov_len = run[i].size();
  }
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.data());
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = parts.data();
  message.msg_iovlen = run.size();
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(run.front().size());
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  if (::sendmsg(fd, &message, 0) >= 0) {
    return SendOutcome{run.size(), false};
  }
  const int error = errno;
  if (is_would_block(error)) {
    return SendOutcome{0, true};
  }
  if (refuses_segments(error)) {
    segmented = false;
    return send_each(fd, to, run);
  }
  return SendOutcome{run.size(), false};  // lost on the way, as a single datagram may be
}

bool enable_receive_runs(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ReadOutcome read_run(
    int fd, base::Bytes& buffer,
    const std::function<void(const asio::ip::udp::endpoint& from, base::ByteView datagram)>& each) {
  asio::ip::udp::endpoint from;
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_name = from.data();
  message.msg_namelen = static_cast<socklen_t>(from.capacity());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &message, 0);
  if (n < 0) {
    return is_would_block(errno) ? ReadOutcome::empty : ReadOutcome::failed;
  }
  from.resize(message.msg_namelen);
  auto size = static_cast<std::size_t>(n);
  std::size_t segment = size;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int value = 0;
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      if (value > 0) {
        segment = static_cast<std::size_t>(value);
      }
    }
  }
  if (size == 0) {
    each(from, base::ByteView());
    return ReadOutcome::read;
  }
  for (std::size_t at = 0; at < size; at += segment) {
    each(from, base::ByteView(buffer.data() + at, std::min(segment, size - at)));
  }
  return ReadOutcome::read;
}

}  // namespace quillmere::private_link::webrtc_actor
