// Data-channel figures between two in-process stacks (DTLS endpoint + SCTP association each)
// joined by two real UDP sockets on 127.0.0.1, both driven by one thread with poll(2):
//   - throughput in MB/s with 64 KiB binary messages on a reliable ordered channel;
//   - message rate in messages/s with 1 KiB binary messages on a second such channel.
// A figure runs from the first write to the receipt of the last message. Every phase is bounded
// in count and time, so the program always ends; it prints figures and asserts nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/dtls/endpoint.hpp"
#include "platform/webrtc/sctp/association.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace {

namespace dtls = webrtc::dtls;
namespace sctp = webrtc::sctp;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr int kMaxDatagramsPerWake = 64;
constexpr std::chrono::milliseconds kLongestWait{10};

struct Tally {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  Instant last{};
};

struct Stack {
  const char* name = "";
  int fd = -1;
  sockaddr_in peer{};
  std::unique_ptr<dtls::Endpoint> dtls;
  std::unique_ptr<sctp::Association> sctp;
  Instant dtls_deadline = Instant::max();
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
  std::map<std::string, sctp::ChannelId> opened;  // by label
  std::map<sctp::ChannelId, Tally> received;
  std::uint64_t datagrams_lost = 0;  // refused by the socket or DTLS; SCTP repairs them
  std::optional<std::string> failure;

  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::string errno_text(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// A non-blocking UDP socket on 127.0.0.1 with an ephemeral port and roomy kernel buffers, so
// bursts of a fast sender are not lost on loopback.
base::Result<int> open_udp(sockaddr_in& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::fail(base::Error{"socket_failed", errno_text("socket")});
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const auto error = base::fail(base::Error{"bind_failed", errno_text("bind")});
    ::close(fd);
    return error;
  }
  return fd;
}

void send_datagram(Stack& s, std::size_t size) {
  const ssize_t n = ::sendto(s.fd, s.buffer.data(), size, 0,
                             reinterpret_cast<const sockaddr*>(&s.peer), sizeof s.peer);
  if (n < 0) {
    ++s.datagrams_lost;
  }
}

void on_connected(Stack& s, Instant now) {
  const auto mtu = s.sctp->set_mtu(s.dtls->max_application_data());
  const auto role =
      s.dtls->is_active().value_or(false) ? sctp::DtlsRole::client : sctp::DtlsRole::server;
  const auto started = mtu ? s.sctp->connect(role, now) : mtu;
  if (!started) {
    s.failure = started.error().code + " " + started.error().detail;
  }
}

// Moves everything DTLS has for us: datagrams to the socket, records into SCTP, until it
// reports its next timeout.
void drain_dtls(Stack& s, Instant now) {
  for (;;) {
    auto out = s.dtls->poll_output(s.buffer);
    if (!out) {
      s.failure = out.error().code + " " + out.error().detail;
      return;
    }
    if (auto* t = std::get_if<dtls::Timeout>(&*out)) {
      s.dtls_deadline = t->at;
      return;
    }
    if (auto* t = std::get_if<dtls::Transmit>(&*out)) {
      send_datagram(s, t->size);
    } else if (auto* a = std::get_if<dtls::ApplicationData>(&*out)) {
      s.sctp->handle_packet(base::ByteView(s.buffer.data(), a->size), now);
    } else if (std::holds_alternative<dtls::Connected>(*out)) {
      on_connected(s, now);
    }
  }
}

// SCTP packets go into DTLS one at a time, its output drained after each, so its send queue
// never fills.
void flush_sctp(Stack& s, Instant now) {
  while (auto packet = s.sctp->poll_transmit()) {
    if (!s.dtls->send_application_data(*packet)) {
      ++s.datagrams_lost;
    }
    drain_dtls(s, now);
  }
}

void take_events(Stack& s, Instant now) {
  while (auto event = s.sctp->poll_event()) {
    if (auto* o = std::get_if<sctp::ChannelOpened>(&*event)) {
      s.opened[o->label] = o->id;
    } else if (auto* m = std::get_if<sctp::ChannelMessage>(&*event)) {
      Tally& t = s.received[m->id];
      ++t.messages;
      t.bytes += m->data.size();
      t.last = now;
    } else if (auto* c = std::get_if<sctp::AssociationClosed>(&*event)) {
      s.failure = "association closed: " + c->reason;
    }
  }
}

void receive(Stack& s) {
  for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
    const ssize_t n = ::recv(s.fd, s.buffer.data(), s.buffer.size(), 0);
    if (n < 0) {
      return;  // EAGAIN: nothing more for now
    }
    const Instant now = Clock::now();
    (void)s.dtls->handle_datagram(base::ByteView(s.buffer.data(), static_cast<std::size_t>(n)),
                                  now);
    drain_dtls(s, now);
  }
}

void service(Stack& s) {
  const Instant now = Clock::now();
  if (now >= s.dtls_deadline) {
    (void)s.dtls->handle_timeout(now);
    drain_dtls(s, now);
  }
  if (auto at = s.sctp->poll_timeout(); at && now >= *at) {
    s.sctp->handle_timeout(now);
  }
  flush_sctp(s, now);
  take_events(s, now);
}

Instant next_wake(const Stack& s) {
  return std::min(s.dtls_deadline, s.sctp->poll_timeout().value_or(Instant::max()));
}

int poll_wait_ms(const Stack& a, const Stack& b, bool busy) {
  if (busy) {
    return 0;
  }
  const Instant now = Clock::now();
  const Instant wake = std::min({next_wake(a), next_wake(b), now + kLongestWait});
  if (wake <= now) {
    return 0;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
}

// One turn of the loop: wait for a datagram or the earliest timeout (not at all when `busy`),
// take what arrived, then run timers and move output on both stacks.
void step(Stack& a, Stack& b, bool busy) {
  pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
  if (::poll(fds, 2, poll_wait_ms(a, b, busy)) > 0) {
    if (fds[0].revents & POLLIN) {
      receive(a);
    }
    if (fds[1].revents & POLLIN) {
      receive(b);
    }
  }
  service(a);
  service(b);
}

base::Status build(Stack& s, const char* name, const quillmere::private_link::DtlsCertificate& own,
                   const quillmere::private_link::DtlsCertificate& peer) {
  s.name = name;
  auto ep = dtls::Endpoint::create(own.certificate_der, own.private_key_der.view(), Clock::now(),
                                   dtls::Version::kDtls12);
  if (!ep) {
    return tl::unexpected(ep.error());
  }
  s.dtls = std::move(*ep);
  s.dtls->set_remote_fingerprint(base::sha256(peer.certificate_der));
  auto assoc = sctp::Association::create({});
  if (!assoc) {
    return tl::unexpected(assoc.error());
  }
  s.sctp = std::move(*assoc);
  return {};
}

struct Pair {
  Stack client;
  Stack server;
  sctp::ChannelId bulk = 0;  // the client's ids of the two measured channels
  sctp::ChannelId rate = 0;
};

base::Status wire_sockets(Pair& p) {
  sockaddr_in client_addr{};
  sockaddr_in server_addr{};
  auto c = open_udp(client_addr);
  if (!c) {
    return tl::unexpected(c.error());
  }
  p.client.fd = *c;
  auto s = open_udp(server_addr);
  if (!s) {
    return tl::unexpected(s.error());
  }
  p.server.fd = *s;
  p.client.peer = server_addr;
  p.server.peer = client_addr;
  return {};
}

base::Status set_up(Pair& p) {
  auto client_cert = quillmere::private_link::generate_self_signed_dtls_cert();
  auto server_cert = quillmere::private_link::generate_self_signed_dtls_cert();
  if (!client_cert || !server_cert) {
    return base::fail(base::Error{"certificate_failed", "generate_self_signed_dtls_cert"});
  }
  for (auto status : {wire_sockets(p), build(p.client, "client", *client_cert, *server_cert),
                      build(p.server, "server", *server_cert, *client_cert)}) {
    if (!status) {
      return status;
    }
  }
  auto bulk = p.client.sctp->create_channel({.label = "bulk"});
  auto rate = p.client.sctp->create_channel({.label = "rate"});
  if (!bulk || !rate) {
    return base::fail(base::Error{"channel_failed", "create_channel"});
  }
  p.bulk = *bulk;
  p.rate = *rate;
  return {};
}

bool failed(const Pair& p) {
  return p.client.failure || p.server.failure;
}

// Handshake and channel open: both channels acknowledged on the client, announced on the server.
bool connect_pair(Pair& p, std::chrono::seconds bound) {
  const Instant start = Clock::now();
  (void)p.client.dtls->set_active(true, start);
  (void)p.server.dtls->set_active(false, start);
  drain_dtls(p.client, start);
  drain_dtls(p.server, start);
  while (Clock::now() - start < bound && !failed(p)) {
    if (p.client.opened.size() == 2 && p.server.opened.size() == 2) {
      std::printf("connected and channels open in %.1f ms\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return true;
    }
    step(p.client, p.server, false);
  }
  return false;
}

struct Run {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  bool complete = false;
};

// Writes `count` messages of `size` bytes on the client's `channel` as fast as the send buffer
// takes them, until the server has them all or `bound` has passed.
Run measure(Pair& p, sctp::ChannelId channel, const std::string& label, std::size_t size,
            std::uint64_t count, std::chrono::seconds bound) {
  const base::Bytes message(size, 0x5a);
  const Tally& got = p.server.received[p.server.opened[label]];
  const Instant start = Clock::now();
  std::uint64_t written = 0;
  while (got.messages < count && Clock::now() - start < bound && !failed(p)) {
    bool room = true;
    while (room && written < count) {
      auto outcome = p.client.sctp->write(channel, sctp::MessageKind::binary, message);
      room = outcome && *outcome == sctp::WriteOutcome::accepted;
      written += room ? 1 : 0;
    }
    step(p.client, p.server, room && written < count);
  }
  const Instant end = got.messages == count ? got.last : Clock::now();
  return {got.messages, got.bytes, std::chrono::duration<double>(end - start).count(),
          got.messages == count};
}

void report(const char* what, const Run& r) {
  const double mb = static_cast<double>(r.bytes) / 1e6;
  std::printf("%s: %llu messages, %.1f MB in %.3f s%s\n", what,
              static_cast<unsigned long long>(r.messages), mb, r.seconds,
              r.complete ? "" : " (stopped at the time bound)");
  if (r.seconds > 0) {
    std::printf("  throughput   %10.1f MB/s  (%.1f MiB/s)\n", mb / r.seconds,
                static_cast<double>(r.bytes) / (1024.0 * 1024.0) / r.seconds);
    std::printf("  message rate %10.0f messages/s\n", static_cast<double>(r.messages) / r.seconds);
  }
}

void report_failure(const Pair& p) {
  for (const Stack* s : {&p.client, &p.server}) {
    if (s->failure) {
      std::printf("%s failed: %s\n", s->name, s->failure->c_str());
    }
  }
}

}  // namespace

int main() {
  Pair p;
  if (auto ready = set_up(p); !ready) {
    std::printf("set-up failed: %s %s\n", ready.error().code.c_str(), ready.error().detail.c_str());
    return 1;
  }
  if (!connect_pair(p, std::chrono::seconds(10))) {
    std::printf("handshake or channel open did not finish\n");
    report_failure(p);
    return 1;
  }
  std::printf("DTLS 1.2 over UDP 127.0.0.1, SCTP packets of at most %zu bytes\n",
              p.client.dtls->max_application_data());
  constexpr std::size_t kBulkSize = 64 * 1024;
  report("(a) 64 KiB messages, reliable ordered",
         measure(p, p.bulk, "bulk", kBulkSize, (256u << 20) / kBulkSize, std::chrono::seconds(30)));
  report("(b) 1 KiB messages, reliable ordered",
         measure(p, p.rate, "rate", 1024, 500'000, std::chrono::seconds(20)));
  std::printf("datagrams lost on the way (repaired by SCTP): client %llu, server %llu\n",
              static_cast<unsigned long long>(p.client.datagrams_lost),
              static_cast<unsigned long long>(p.server.datagrams_lost));
  report_failure(p);
  return 0;
}
