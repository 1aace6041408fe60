// Interoperability with an independent SCTP and data-channel implementation (aiortc): the
// SCTP packets carried over plain UDP on loopback, and over DTLS (our endpoint against
// aiortc's) on UDP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/webrtc/dtls/endpoint.hpp"
#include "platform/webrtc/sctp/association.hpp"
#include "tests/platform/webrtc/dtls/test_identity.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::sctp {
namespace {

using Clock = std::chrono::steady_clock;

// The peer script, run by Debian's interpreter (it has python3-aiortc).
class AiortcPeer {
 public:
  AiortcPeer(std::uint16_t our_port, const char* role, const std::string& our_fingerprint)
      : child_(arguments(our_port, role, our_fingerprint)) {}

  // The value of the next stdout line "<key> <value>"; empty when it does not come in time.
  std::string read_value(const std::string& key, std::chrono::milliseconds limit) {
    const auto line = child_.read_line(limit);
    return line && line->rfind(key + " ", 0) == 0 ? line->substr(key.size() + 1) : std::string();
  }

  int wait_exit(std::chrono::milliseconds limit) { return child_.wait_exit(limit); }

  bool started() const { return child_.started(); }

 private:
  static std::vector<std::string> arguments(std::uint16_t our_port, const char* role,
                                            const std::string& our_fingerprint) {
    std::vector<std::string> argv = {"/usr/bin/python3", QM_SCTP_PEER_SCRIPT,
                                     std::to_string(our_port), role};
    if (!our_fingerprint.empty()) {
      argv.push_back(our_fingerprint);
    }
    return argv;
  }

  testing_support::ChildProcess child_;
};

class UdpLink : public LowerTransport {
 public:
  UdpLink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpLink() override { close(fd_); }

  void set_peer(std::uint16_t port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
  }

  base::Status send_packet(base::ByteView packet) override {
    if (sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer_),
               sizeof peer_) < 0) {
      return base::fail(base::Error{"send_failed"});
    }
    return {};
  }

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
};

struct Session {
  std::unique_ptr<Association> assoc;
  DtlsRole role = DtlsRole::client;
  UdpLink link;
  std::unique_ptr<dtls::Endpoint> dtls;  // absent: SCTP straight over UDP
  std::optional<Clock::time_point> dtls_timeout;
  std::vector<Event> events;
  base::Bytes dtls_buffer = base::Bytes(65536);

  // Drives everything on the real clock until `done` holds or `limit` passes. Waits in poll()
  // for a datagram or the next timeout, never longer.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    base::Bytes buffer(65536);
    while (!done()) {
      const auto now = Clock::now();
      if (now > end) {
        ADD_FAILURE() << "condition not reached";
        return false;
      }
      pollfd p{link.fd(), POLLIN, 0};
      if (poll(&p, 1, wait_ms(now)) > 0) {
        const ssize_t n = recv(link.fd(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
          received(base::ByteView(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
        }
      } else {
        assoc->handle_timeout(Clock::now());
        if (dtls) {
          (void)dtls->handle_timeout(Clock::now());
        }
      }
      pump(Clock::now());
      while (auto e = assoc->poll_event()) {
        events.push_back(std::move(*e));
      }
    }
    return true;
  }

  int wait_ms(Clock::time_point now) const {
    Clock::time_point at = now + std::chrono::milliseconds(50);
    if (auto sctp_at = assoc->poll_timeout()) {
      at = std::min(at, *sctp_at);
    }
    if (dtls_timeout) {
      at = std::min(at, *dtls_timeout);
    }
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count()));
  }

  void received(base::ByteView datagram, Clock::time_point now) {
    if (dtls) {
      (void)dtls->handle_datagram(datagram, now);
    } else {
      assoc->handle_packet(datagram, now);
    }
  }

  // Moves SCTP packets into DTLS records one at a time, sending each record's datagram
  // before the next, so the endpoint's send queue never fills.
  void pump(Clock::time_point now) {
    if (!dtls) {
      assoc->flush_to(link);
      return;
    }
    drain_dtls(now);
    while (auto packet = assoc->poll_transmit()) {
      (void)dtls->send_application_data(*packet);
      drain_dtls(now);
    }
  }

  void drain_dtls(Clock::time_point now) {
    for (;;) {
      auto out = dtls->poll_output(dtls_buffer);
      if (!out) {
        return;
      }
      if (auto* t = std::get_if<dtls::Transmit>(&*out)) {
        (void)link.send_packet(base::ByteView(dtls_buffer.data(), t->size));
      } else if (auto* a = std::get_if<dtls::ApplicationData>(&*out)) {
        assoc->handle_packet(base::ByteView(dtls_buffer.data(), a->size), now);
      } else if (std::holds_alternative<dtls::Connected>(*out)) {
        // SCTP starts once DTLS is up, its packets sized to fit one record.
        EXPECT_TRUE(assoc->set_mtu(dtls->max_application_data()));
        EXPECT_TRUE(assoc->connect(role, now));
      } else if (auto* timeout = std::get_if<dtls::Timeout>(&*out)) {
        dtls_timeout.reset();
        if (timeout->at != dtls::Instant::max()) {
          dtls_timeout = timeout->at;
        }
        return;
      }
    }
  }

  std::optional<ChannelOpened> opened(const std::string& label) const {
    for (const auto& e : events) {
      if (auto* o = std::get_if<ChannelOpened>(&e); o && o->label == label) {
        return *o;
      }
    }
    return std::nullopt;
  }

  std::size_t count_opened() const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
      return std::holds_alternative<ChannelOpened>(e);
    }));
  }

  std::vector<ChannelMessage> messages(ChannelId id) const {
    std::vector<ChannelMessage> out;
    for (const auto& e : events) {
      if (auto* m = std::get_if<ChannelMessage>(&e); m && m->id == id) {
        out.push_back(*m);
      }
    }
    return out;
  }

  std::optional<ChannelClosed> closed(ChannelId id) const {
    for (const auto& e : events) {
      if (auto* c = std::get_if<ChannelClosed>(&e); c && c->id == id) {
        return *c;
      }
    }
    return std::nullopt;
  }

  bool ended() const {
    return !events.empty() && std::holds_alternative<AssociationClosed>(events.back());
  }
};

base::Bytes bytes(const std::string& s) {
  return base::Bytes(s.begin(), s.end());
}

base::Json settings_report(const ChannelMessage& m) {
  EXPECT_EQ(m.kind, MessageKind::text);
  return base::Json::parse(std::string(m.data.begin(), m.data.end()));
}

std::string fingerprint_text(const base::Sha256Digest& digest) {
  std::string hex = base::hex_upper(digest);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += (i ? ":" : "") + hex.substr(i, 2);
  }
  return out;
}

std::optional<base::Sha256Digest> parse_fingerprint(std::string text) {
  std::erase(text, ':');
  auto bytes = base::hex_decode(text);
  if (!bytes || bytes->size() != 32) {
    return std::nullopt;
  }
  base::Sha256Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

struct Carrier {
  DtlsRole role;
  bool over_dtls;
};

class AiortcInterop : public ::testing::TestWithParam<Carrier> {};

TEST_P(AiortcInterop, ChannelsMessagesLimitsAndCloseAgainstAnIndependentPeer) {
  const DtlsRole role = GetParam().role;
  const bool we_are_client = role == DtlsRole::client;
  Session s;
  s.role = role;
  AssociationConfig config;
  config.max_message_size = 65536;
  auto created = Association::create(config);
  ASSERT_TRUE(created);
  s.assoc = std::move(*created);
  // Channels exist before the lower layer is up, as when the offer is made.
  auto echo = s.assoc->create_channel({.label = "echo", .protocol = "chat"});
  auto lossy = s.assoc->create_channel({.label = "lossy", .ordered = false, .max_retransmits = 0});
  ASSERT_TRUE(echo && lossy);

  std::string our_fingerprint;
  const auto identity = dtls::testing::make_test_identity("sctp-interop");
  if (GetParam().over_dtls) {
    our_fingerprint = fingerprint_text(identity.fingerprint);
  }
  AiortcPeer peer(s.link.port(), we_are_client ? "server" : "client", our_fingerprint);
  ASSERT_TRUE(peer.started());
  const std::string port_text = peer.read_value("PORT", std::chrono::seconds(20));
  ASSERT_FALSE(port_text.empty()) << "the aiortc peer did not start";
  s.link.set_peer(static_cast<std::uint16_t>(std::stoi(port_text)));
  if (GetParam().over_dtls) {
    auto peer_fingerprint =
        parse_fingerprint(peer.read_value("FINGERPRINT", std::chrono::seconds(20)));
    ASSERT_TRUE(peer_fingerprint);
    auto endpoint = dtls::Endpoint::create(identity.certificate_der, identity.private_key_der,
                                           Clock::now(), dtls::Version::kDtls12);
    ASSERT_TRUE(endpoint) << endpoint.error().code;
    s.dtls = std::move(*endpoint);
    s.dtls->set_remote_fingerprint(*peer_fingerprint);
    ASSERT_TRUE(s.dtls->set_active(we_are_client, Clock::now()));
    s.pump(Clock::now());
  } else {
    ASSERT_TRUE(s.assoc->connect(role, Clock::now()));
  }

  // Our OPENs as aiortc understood them, and aiortc's OPENs as we understood them.
  ASSERT_TRUE(s.run_until([&] {
    return s.messages(*echo).size() >= 1 && s.messages(*lossy).size() >= 1 &&
           s.opened("py-reliable") && s.opened("py-lossy") && s.opened("py-timed");
  }));
  const base::Json echo_settings = settings_report(s.messages(*echo)[0]);
  EXPECT_EQ(echo_settings["label"], "echo");
  EXPECT_EQ(echo_settings["protocol"], "chat");
  EXPECT_EQ(echo_settings["ordered"], true);
  EXPECT_TRUE(echo_settings["maxRetransmits"].is_null());
  EXPECT_EQ(echo_settings["id"].get<int>() % 2, we_are_client ? 0 : 1);
  EXPECT_EQ(echo_settings["id"], *s.assoc->channel(*echo)->config.stream_id);
  const base::Json lossy_settings = settings_report(s.messages(*lossy)[0]);
  EXPECT_EQ(lossy_settings["ordered"], false);
  EXPECT_EQ(lossy_settings["maxRetransmits"], 0);

  const ChannelId py_reliable = s.opened("py-reliable")->id;
  const ChannelInfo py_lossy = *s.assoc->channel(s.opened("py-lossy")->id);
  const ChannelInfo py_timed = *s.assoc->channel(s.opened("py-timed")->id);
  EXPECT_FALSE(py_lossy.config.ordered);
  EXPECT_EQ(py_lossy.config.max_retransmits, std::optional<std::uint16_t>(0));
  EXPECT_EQ(py_timed.config.max_lifetime_ms, std::optional<std::uint32_t>(500));
  EXPECT_EQ(s.opened("py-timed")->protocol, "json");
  EXPECT_EQ(*py_timed.config.stream_id % 2, we_are_client ? 1 : 0);

  // Text, binary, empty of both kinds, and a large message, echoed back.
  const base::Bytes large = [] {
    base::Bytes b(60000);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }();
  const std::vector<std::pair<MessageKind, base::Bytes>> sent = {
      {MessageKind::text, bytes("hello")},
      {MessageKind::binary, {0, 1, 2, 255}},
      {MessageKind::text, {}},
      {MessageKind::binary, {}},
      {MessageKind::binary, large}};
  for (const auto& [kind, data] : sent) {
    auto outcome = s.assoc->write(*echo, kind, data);
    ASSERT_TRUE(outcome && *outcome == WriteOutcome::accepted);
  }
  ASSERT_TRUE(s.run_until([&] {
    return s.messages(*echo).size() == sent.size() + 1 && s.messages(py_reliable).size() == 4;
  }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.messages(*echo)[i + 1].kind, sent[i].first);
    EXPECT_EQ(s.messages(*echo)[i + 1].data, sent[i].second);
  }
  const auto from_py = s.messages(py_reliable);
  EXPECT_EQ(from_py[0].kind, MessageKind::text);
  EXPECT_EQ(from_py[0].data, bytes("hello"));
  EXPECT_EQ(from_py[1].kind, MessageKind::binary);
  EXPECT_EQ(from_py[1].data, (base::Bytes{0, 1, 2}));
  EXPECT_EQ(from_py[2].kind, MessageKind::text);
  EXPECT_TRUE(from_py[2].data.empty());
  EXPECT_EQ(from_py[3].kind, MessageKind::binary);
  EXPECT_TRUE(from_py[3].data.empty());

  // A malformed OPEN from the peer opens nothing and disturbs nothing.
  const int bad_sid = we_are_client ? 201 : 200;
  const std::size_t opened_before = s.count_opened();
  ASSERT_TRUE(
      s.assoc->write(*echo, MessageKind::text, bytes("send-bad-open " + std::to_string(bad_sid))));
  ASSERT_TRUE(s.assoc->write(*echo, MessageKind::text, bytes("still here")));
  ASSERT_TRUE(s.run_until([&] { return s.messages(*echo).size() == sent.size() + 2; }));
  EXPECT_EQ(s.messages(*echo).back().data, bytes("still here"));
  EXPECT_EQ(s.count_opened(), opened_before);

  // A message in the deprecated fragmented form arrives as one message.
  ASSERT_TRUE(s.assoc->write(*echo, MessageKind::text, bytes("send-legacy-text")));
  ASSERT_TRUE(s.run_until([&] { return s.messages(*echo).size() == sent.size() + 3; }));
  EXPECT_EQ(s.messages(*echo).back().kind, MessageKind::text);
  EXPECT_EQ(s.messages(*echo).back().data, bytes("legacy text"));

  // Closing, from our side and from theirs: both streams reset (RFC 8831 §6.7).
  ASSERT_TRUE(s.assoc->close_channel(*lossy));
  ASSERT_TRUE(s.assoc->write(py_reliable, MessageKind::text, bytes("close-me")));
  ASSERT_TRUE(s.run_until([&] { return s.closed(*lossy) && s.closed(py_reliable); }));
  EXPECT_EQ(s.closed(*lossy)->reason, "");

  // A message above our advertised maximum is not delivered; the channel closes instead.
  ASSERT_TRUE(s.assoc->write(*echo, MessageKind::text, bytes("send-big 70000")));
  ASSERT_TRUE(s.run_until([&] { return s.closed(*echo).has_value(); }));
  EXPECT_EQ(s.closed(*echo)->reason, "message_too_large");
  EXPECT_EQ(s.messages(*echo).size(), sent.size() + 3);

  s.assoc->shutdown();
  ASSERT_TRUE(s.run_until([&] { return s.ended(); }));
  EXPECT_EQ(std::get<AssociationClosed>(s.events.back()).reason, "shutdown");
  EXPECT_EQ(s.count_opened(), opened_before);  // the bad OPEN never opened a channel
  EXPECT_EQ(peer.wait_exit(std::chrono::seconds(20)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, AiortcInterop,
    ::testing::Values(Carrier{DtlsRole::client, false}, Carrier{DtlsRole::server, false},
                      Carrier{DtlsRole::client, true}, Carrier{DtlsRole::server, true}),
    [](const auto& info) {
      return std::string(info.param.over_dtls ? "Dtls" : "Udp") +
             (info.param.role == DtlsRole::client ? "WeAreClient" : "WeAreServer");
    });

}  // namespace
}  // namespace webrtc::sctp
