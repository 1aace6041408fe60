// Two of our associations, each carried by one of our DTLS endpoints, joined in memory on
// the fake clock: the layering the stack uses (RFC 8261).

#include <gtest/gtest.h>

#include <deque>

#include "platform/webrtc/dtls/endpoint.hpp"
#include "platform/webrtc/sctp/association.hpp"
#include "tests/platform/webrtc/dtls/test_identity.hpp"
#include "tests/platform/webrtc/sctp/pair.hpp"

namespace webrtc::sctp {
namespace {

using testing::fake_now;
using testing::pattern;

struct Stack {
  std::unique_ptr<dtls::Endpoint> dtls;
  std::unique_ptr<Association> sctp;
  std::deque<base::Bytes> inbox;  // datagrams on their way to this stack
  std::vector<Event> events;
  std::size_t largest_datagram = 0;
  base::Bytes buffer = base::Bytes(65536);

  std::optional<ChannelOpened> opened(const std::string& label) const {
    for (const auto& e : events) {
      if (auto* o = std::get_if<ChannelOpened>(&e); o && o->label == label) {
        return *o;
      }
    }
    return std::nullopt;
  }

  std::vector<ChannelMessage> messages() const {
    std::vector<ChannelMessage> out;
    for (const auto& e : events) {
      if (auto* m = std::get_if<ChannelMessage>(&e)) {
        out.push_back(*m);
      }
    }
    return out;
  }
};

class OverDtls {
 public:
  OverDtls() {
    const auto client_id = dtls::testing::make_test_identity("client");
    const auto server_id = dtls::testing::make_test_identity("server");
    build(client_, client_id, server_id.fingerprint);
    build(server_, server_id, client_id.fingerprint);
  }

  Stack& client() { return client_; }
  Stack& server() { return server_; }

  void start() {
    EXPECT_TRUE(client_.dtls->set_active(true, fake_now()));
    EXPECT_TRUE(server_.dtls->set_active(false, fake_now()));
  }

  bool run_until(const std::function<bool()>& done) {
    const Instant end = fake_now() + std::chrono::seconds(30);
    while (!done()) {
      if (fake_now() > end) {
        ADD_FAILURE() << "condition not reached in fake time";
        return false;
      }
      bool moved = pump(client_, server_);
      moved = pump(server_, client_) || moved;
      if (!moved) {
        fake_now() += std::chrono::milliseconds(10);
        for (Stack* s : {&client_, &server_}) {
          (void)s->dtls->handle_timeout(fake_now());
          s->sctp->handle_timeout(fake_now());
        }
      }
    }
    return true;
  }

 private:
  static void build(Stack& s, const dtls::testing::TestIdentity& id,
                    const base::Sha256Digest& peer_fingerprint) {
    auto ep = dtls::Endpoint::create(id.certificate_der, id.private_key_der, fake_now(),
                                     dtls::Version::kDtls12);
    ASSERT_TRUE(ep) << ep.error().code;
    s.dtls = std::move(*ep);
    s.dtls->set_remote_fingerprint(peer_fingerprint);
    auto assoc = Association::create({});
    ASSERT_TRUE(assoc);
    s.sctp = std::move(*assoc);
  }

  // Feeds what waits for `s`, then moves its output: datagrams to `peer`, records to SCTP
  // and SCTP packets into records, one at a time so the DTLS send queue never fills.
  bool pump(Stack& s, Stack& peer) {
    bool moved = !s.inbox.empty();
    while (!s.inbox.empty()) {
      (void)s.dtls->handle_datagram(s.inbox.front(), fake_now());
      s.inbox.pop_front();
    }
    moved = drain(s, peer) || moved;
    while (auto packet = s.sctp->poll_transmit()) {
      EXPECT_LE(packet->size(), s.dtls->max_application_data());
      EXPECT_TRUE(s.dtls->send_application_data(*packet));
      drain(s, peer);
      moved = true;
    }
    while (auto e = s.sctp->poll_event()) {
      s.events.push_back(std::move(*e));
    }
    return moved;
  }

  bool drain(Stack& s, Stack& peer) {
    bool moved = false;
    for (;;) {
      auto out = s.dtls->poll_output(s.buffer);
      if (!out || std::holds_alternative<dtls::Timeout>(*out)) {
        return moved;
      }
      moved = true;
      if (auto* t = std::get_if<dtls::Transmit>(&*out)) {
        s.largest_datagram = std::max(s.largest_datagram, t->size);
        peer.inbox.emplace_back(s.buffer.begin(), s.buffer.begin() + static_cast<long>(t->size));
      } else if (auto* a = std::get_if<dtls::ApplicationData>(&*out)) {
        s.sctp->handle_packet(base::ByteView(s.buffer.data(), a->size), fake_now());
      } else if (std::holds_alternative<dtls::Connected>(*out)) {
        EXPECT_TRUE(s.sctp->set_mtu(s.dtls->max_application_data()));
        EXPECT_TRUE(s.sctp->connect(
            s.dtls->is_active().value() ? DtlsRole::client : DtlsRole::server, fake_now()));
      }
    }
  }

  Stack client_;
  Stack server_;
};

TEST(OverDtls, ChannelsOpenAndCarryLargeMessagesThroughDtlsRecords) {
  OverDtls link;
  auto offered = link.client().sctp->create_channel({.label = "offered"});
  auto answered = link.server().sctp->create_channel({.label = "answered", .ordered = false});
  ASSERT_TRUE(offered && answered);
  link.start();
  ASSERT_TRUE(link.run_until([&] {
    return link.client().opened("answered") && link.server().opened("offered") &&
           link.client().opened("offered") && link.server().opened("answered");
  }));
  // The DTLS client picked an even stream id, the server an odd one (RFC 8832 §6).
  EXPECT_EQ(*link.client().sctp->channel(*offered)->config.stream_id % 2, 0);
  EXPECT_EQ(*link.server().sctp->channel(*answered)->config.stream_id % 2, 1);

  // As if the peer's SDP said a=max-message-size:262144.
  link.client().sctp->set_remote_max_message_size(262144);
  const base::Bytes large = pattern(200 * 1024, 9);
  ASSERT_EQ(*link.client().sctp->write(*offered, MessageKind::binary, large),
            WriteOutcome::accepted);
  const base::Bytes hello{'h', 'i'};
  ASSERT_EQ(*link.server().sctp->write(*answered, MessageKind::text, hello),
            WriteOutcome::accepted);
  ASSERT_TRUE(link.run_until([&] {
    return link.server().messages().size() == 1 && link.client().messages().size() == 1;
  }));
  EXPECT_EQ(link.server().messages()[0].data, large);
  EXPECT_EQ(link.client().messages()[0].data, hello);
  EXPECT_EQ(link.client().messages()[0].kind, MessageKind::text);
  EXPECT_LE(link.client().largest_datagram, dtls::kDefaultMtu);
}

}  // namespace
}  // namespace webrtc::sctp
