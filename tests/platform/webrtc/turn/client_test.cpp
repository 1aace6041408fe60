// The TURN client against a scripted server built from the STUN codec, on a fake clock: the
// paths a real server rarely takes (SHA-256 algorithms, stale nonces, forged answers, silence,
// refused refreshes, garbage on the stream).

#include "platform/webrtc/turn/client.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/stun/credentials.hpp"
#include "platform/webrtc/turn/errors.hpp"

namespace webrtc::turn {
namespace {

using namespace std::chrono_literals;
namespace attr = stun::attr;
using stun::MessageBuilder;
using stun::MessageClass;

SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}

const SocketAddress kServer = addr("192.0.2.10:3478");
const SocketAddress kRelayed = addr("192.0.2.10:50000");
const SocketAddress kMapped = addr("203.0.113.1:40000");
const SocketAddress kPeer = addr("198.51.100.5:7000");

class TurnClientTest : public ::testing::Test {
 protected:
  Instant now{std::chrono::seconds(100)};

  static ClientConfig config(Integrity integrity, bool stream = false) {
    ClientConfig c;
    c.server = kServer;
    c.username = "user";
    c.password = "pass";
    c.integrity = integrity;
    c.stream = stream;
    return c;
  }

  static stun::Message sent(Client& client) {
    auto t = client.poll_transmit();
    EXPECT_TRUE(t);
    if (!t) {
      return {};
    }
    EXPECT_EQ(t->destination, kServer);
    auto m = stun::parse_message(t->bytes);
    EXPECT_TRUE(m) << m.error().code;
    return m ? *m : stun::Message{};
  }

  static base::Bytes challenge(const stun::Message& request, int code, const char* nonce,
                               bool algorithms) {
    MessageBuilder b(request.method, MessageClass::error_response, request.transaction_id);
    b.add_error_code(code, code == 401 ? "Unauthorized" : "Stale Nonce")
        .add_text(attr::kNonce, nonce)
        .add_text(attr::kRealm, "realm");
    if (algorithms) {
      b.add_password_algorithms(
          {{stun::kPasswordAlgorithmSha256, {}}, {stun::kPasswordAlgorithmMd5, {}}});
    }
    return b.finish();
  }

  static base::SecretBytes key(std::uint16_t algorithm) {
    return std::move(*stun::long_term_key(algorithm, "user", "realm", "pass"));
  }

  static base::Bytes allocate_success(const stun::Message& request, base::ByteView k, bool sha256,
                                      std::uint32_t lifetime = 600) {
    MessageBuilder b(request.method, MessageClass::success_response, request.transaction_id);
    b.add_xor_address(attr::kXorRelayedAddress, kRelayed)
        .add_xor_address(attr::kXorMappedAddress, kMapped)
        .add_u32(attr::kLifetime, lifetime);
    if (sha256) {
      b.add_message_integrity_sha256(k);
    } else {
      b.add_message_integrity(k);
    }
    return b.finish();
  }

  static base::Bytes success(const stun::Message& request, base::ByteView k) {
    return MessageBuilder(request.method, MessageClass::success_response, request.transaction_id)
        .add_message_integrity(k)
        .finish();
  }

  // Runs the SHA-1 allocation to success and returns the client.
  std::unique_ptr<Client> allocated_client(bool stream = false) {
    auto client = std::make_unique<Client>(config(Integrity::sha1, stream), now);
    auto first = sent(*client);
    client->handle_input(now, kServer, challenge(first, 401, "n1", false));
    auto second = sent(*client);
    auto k = key(stun::kPasswordAlgorithmMd5);
    client->handle_input(now, kServer, allocate_success(second, k.view(), false));
    EXPECT_TRUE(client->allocated());
    EXPECT_TRUE(std::holds_alternative<AllocationCreated>(*client->poll_event()));
    return client;
  }
};

TEST_F(TurnClientTest, Sha256ChallengeEchoesAlgorithmsAndSignsWithSha256) {
  Client client(config(Integrity::sha256), now);
  auto first = sent(client);
  EXPECT_EQ(first.method, stun::method::kAllocate);
  EXPECT_FALSE(first.has(attr::kUsername));
  ASSERT_TRUE(first.find(attr::kRequestedTransport));
  EXPECT_EQ(first.find(attr::kRequestedTransport)->value[0], stun::kTransportUdp);

  auto challenge401 = challenge(first, 401, "nonce-1", true);
  client.handle_input(now, kServer, challenge401);
  auto second = sent(client);
  EXPECT_EQ(second.text(attr::kUsername), "user");
  EXPECT_EQ(second.text(attr::kRealm), "realm");
  EXPECT_EQ(second.text(attr::kNonce), "nonce-1");
  EXPECT_EQ(second.find(attr::kPasswordAlgorithms)->value,
            stun::parse_message(challenge401)->find(attr::kPasswordAlgorithms)->value);
  EXPECT_EQ(second.find(attr::kPasswordAlgorithm)->value, (base::Bytes{0x00, 0x02, 0x00, 0x00}));
  EXPECT_FALSE(second.has(attr::kMessageIntegrity));
  auto k = key(stun::kPasswordAlgorithmSha256);
  EXPECT_TRUE(second.verify_message_integrity_sha256(k.view()));

  // A success signed with another key is ignored; the real one completes the allocation.
  client.handle_input(now, kServer, allocate_success(second, base::as_bytes("forged"), true));
  EXPECT_FALSE(client.allocated());
  client.handle_input(now, kServer, allocate_success(second, k.view(), true));
  ASSERT_TRUE(client.allocated());
  auto created = std::get<AllocationCreated>(*client.poll_event());
  EXPECT_EQ(created.relayed, kRelayed);
  EXPECT_EQ(created.mapped, kMapped);
  EXPECT_EQ(created.lifetime, 600s);
}

TEST_F(TurnClientTest, ChallengesEndInRejection) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // error codes the server gives, in order
    bool allocated;
  };
  const Case cases[] = {
      {"stale nonce then success", {401, 438}, true},
      {"second 401: wrong credentials", {401, 401}, false},
      {"endless stale nonces", {401, 438, 438, 438}, false},
      {"quota", {401, 486}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(config(Integrity::sha1), now);
    int n = 0;
    for (int code : c.answers) {
      auto request = sent(client);
      if (code == 486) {
        client.handle_input(
            now, kServer,
            MessageBuilder(request.method, MessageClass::error_response, request.transaction_id)
                .add_error_code(486, "Allocation Quota Reached")
                .finish());
      } else {
        client.handle_input(now, kServer,
                            challenge(request, code, ("n" + std::to_string(++n)).c_str(), false));
      }
    }
    if (c.allocated) {
      auto request = sent(client);
      EXPECT_EQ(request.text(attr::kNonce), "n2");
      auto k = key(stun::kPasswordAlgorithmMd5);
      EXPECT_TRUE(request.verify_message_integrity(k.view()));
      client.handle_input(now, kServer, allocate_success(request, k.view(), false));
      EXPECT_TRUE(client.allocated());
    } else {
      EXPECT_FALSE(client.poll_transmit());
      auto failed = std::get<AllocationFailed>(*client.poll_event());
      EXPECT_EQ(failed.code, errors::kAllocationRejected);
      EXPECT_FALSE(client.allocated());
    }
  }
}

// RFC 8489 §6.2.1 on UDP: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s, failure at 39.5 s.
// On a stream: one send, failure at 39.5 s.
TEST_F(TurnClientTest, RetransmitsOnUdpOnlyAndTimesOut) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "udp");
    Instant start = now;
    Client client(config(Integrity::sha1, stream), start);
    std::vector<Duration> sends;
    std::optional<AllocationFailed> failed;
    while (!failed) {
      while (client.poll_transmit()) {
        sends.push_back(now - start);
      }
      auto next = client.poll_timeout();
      ASSERT_TRUE(next);
      now = *next;
      client.handle_timeout(now);
      while (auto e = client.poll_event()) {
        failed = std::get<AllocationFailed>(*e);
      }
    }
    std::vector<Duration> expected{0ms};
    if (!stream) {
      expected = {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
    }
    EXPECT_EQ(sends, expected);
    EXPECT_EQ(now - start, 39500ms);
    EXPECT_EQ(failed->code, errors::kTransactionTimeout);
  }
}

TEST_F(TurnClientTest, PermissionsSendIndicationsChannelsAndData) {
  auto client = allocated_client();
  auto k = key(stun::kPasswordAlgorithmMd5);
  // No permission yet: refused.
  EXPECT_FALSE(client->send_to(now, kPeer, base::as_bytes("x")));
  ASSERT_TRUE(client->create_permission(now, kPeer.ip));
  auto permission = sent(*client);
  EXPECT_EQ(permission.method, stun::method::kCreatePermission);
  EXPECT_EQ(permission.xor_address(attr::kXorPeerAddress)->ip, kPeer.ip);
  EXPECT_TRUE(permission.verify_message_integrity(k.view()));
  EXPECT_TRUE(client->create_permission(now, kPeer.ip));  // known IP: nothing new
  EXPECT_FALSE(client->poll_transmit());
  EXPECT_FALSE(client->send_to(now, kPeer, base::as_bytes("x")));  // still pending
  client->handle_input(now, kServer, success(permission, k.view()));
  EXPECT_TRUE(std::holds_alternative<PermissionCreated>(*client->poll_event()));

  // First datagram: a Send indication, and a ChannelBind goes out beside it.
  auto indication = client->send_to(now, kPeer, base::as_bytes("hello"));
  ASSERT_TRUE(indication);
  auto send = stun::parse_message(indication->bytes);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->method, stun::method::kSend);
  EXPECT_EQ(send->message_class, MessageClass::indication);
  EXPECT_EQ(send->xor_address(attr::kXorPeerAddress), kPeer);
  EXPECT_EQ(base::as_text(send->find(attr::kData)->value), "hello");
  auto bind = sent(*client);
  EXPECT_EQ(bind.method, stun::method::kChannelBind);
  EXPECT_EQ(bind.u32(attr::kChannelNumber), 0x40000000u);
  client->handle_input(now, kServer, success(bind, k.view()));
  EXPECT_TRUE(std::holds_alternative<ChannelBound>(*client->poll_event()));
  auto framed = client->send_to(now, kPeer, base::as_bytes("hello"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->bytes, make_channel_data(0x4000, base::as_bytes("hello"), false));

  // Data from the peer, both ways of wrapping; what does not come from the server is ignored.
  stun::TransactionId id{7};
  auto data = MessageBuilder(stun::method::kData, MessageClass::indication, id)
                  .add_xor_address(attr::kXorPeerAddress, kPeer)
                  .add(attr::kData, base::as_bytes("from-peer"))
                  .finish();
  client->handle_input(now, addr("192.0.2.99:3478"), data);
  EXPECT_FALSE(client->poll_peer_data());
  client->handle_input(now, kServer, data);
  client->handle_input(now, kServer, make_channel_data(0x4000, base::as_bytes("ch"), true));
  client->handle_input(now, kServer, make_channel_data(0x4001, base::as_bytes("??"), false));
  auto d1 = client->poll_peer_data();
  auto d2 = client->poll_peer_data();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(base::as_text(d1->bytes), "from-peer");
  EXPECT_EQ(d1->peer, kPeer);
  EXPECT_EQ(base::as_text(d2->bytes), "ch");
  EXPECT_FALSE(client->poll_peer_data());  // channel 0x4001 is not bound
}

TEST_F(TurnClientTest, RefusedPermissionIsNotAskedAgain) {
  auto client = allocated_client();
  ASSERT_TRUE(client->create_permission(now, kPeer.ip));
  auto permission = sent(*client);
  client->handle_input(
      now, kServer,
      MessageBuilder(permission.method, MessageClass::error_response, permission.transaction_id)
          .add_error_code(403, "Forbidden")
          .finish());
  EXPECT_TRUE(std::holds_alternative<PermissionFailed>(*client->poll_event()));
  EXPECT_TRUE(client->create_permission(now, kPeer.ip));
  EXPECT_FALSE(client->poll_transmit());
  EXPECT_FALSE(client->send_to(now, kPeer, base::as_bytes("x")));
}

TEST_F(TurnClientTest, RefreshBeforeExpiryAndLossWhenRefused) {
  auto client = allocated_client();
  Instant created = now;
  ASSERT_EQ(client->poll_timeout(), created + 540s);
  now = created + 540s;
  client->handle_timeout(now);
  auto refresh = sent(*client);
  EXPECT_EQ(refresh.method, stun::method::kRefresh);
  EXPECT_FALSE(refresh.has(attr::kLifetime));  // the server's default lifetime
  auto k = key(stun::kPasswordAlgorithmMd5);
  client->handle_input(
      now, kServer,
      MessageBuilder(refresh.method, MessageClass::success_response, refresh.transaction_id)
          .add_u32(attr::kLifetime, 300)
          .add_message_integrity(k.view())
          .finish());
  EXPECT_EQ(client->poll_timeout(), now + 240s);
  now += 240s;
  client->handle_timeout(now);
  auto second = sent(*client);
  client->handle_input(
      now, kServer,
      MessageBuilder(second.method, MessageClass::error_response, second.transaction_id)
          .add_error_code(437, "Allocation Mismatch")
          .finish());
  auto lost = std::get<AllocationFailed>(*client->poll_event());
  EXPECT_EQ(lost.code, errors::kAllocationExpired);
  EXPECT_FALSE(client->send_to(now, kPeer, base::as_bytes("x")));
}

TEST_F(TurnClientTest, StreamInputIsFramedAndGarbageCloses) {
  auto client = allocated_client(true);
  auto k = key(stun::kPasswordAlgorithmMd5);
  ASSERT_TRUE(client->create_permission(now, kPeer.ip));
  auto permission = sent(*client);
  // The answer arrives one byte at a time.
  auto answer = success(permission, k.view());
  for (std::uint8_t byte : answer) {
    client->handle_input(now, {}, base::ByteView(&byte, 1));
  }
  EXPECT_TRUE(std::holds_alternative<PermissionCreated>(*client->poll_event()));
  client->handle_input(now, {}, base::Bytes{0xC0, 0, 0, 0});
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(std::get<AllocationFailed>(*client->poll_event()).code, errors::kStreamFraming);
  EXPECT_FALSE(client->poll_timeout());
}

}  // namespace
}  // namespace webrtc::turn
