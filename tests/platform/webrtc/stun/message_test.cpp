#include "platform/webrtc/stun/message.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/webrtc/stun/credentials.hpp"
#include "platform/webrtc/stun/errors.hpp"

namespace webrtc::stun {
namespace {

base::Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/stun/" + name, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

constexpr TransactionId kSampleId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                  0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
constexpr std::string_view kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// RFC 5769 §2.1: parse, verify, and rebuild the sample request byte for byte (the RFC pads
// with spaces).
TEST(StunVectors, SampleRequest) {
  auto raw = fixture("rfc5769_request.bin");
  auto m = parse_message(raw);
  ASSERT_TRUE(m) << m.error().code;
  EXPECT_EQ(m->method, method::kBinding);
  EXPECT_EQ(m->message_class, MessageClass::request);
  EXPECT_EQ(m->transaction_id, kSampleId);
  EXPECT_EQ(m->text(attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(m->text(attr::kSoftware), "STUN test client");
  EXPECT_EQ(m->u32(attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(m->u64(attr::kIceControlled), 0x932ff9b151263b36u);
  auto key = short_term_key(kShortTermPassword);
  EXPECT_TRUE(m->verify_message_integrity(key.view()));
  EXPECT_FALSE(m->verify_message_integrity(short_term_key("wrong").view()));
  EXPECT_TRUE(m->verify_fingerprint());

  auto built = MessageBuilder(method::kBinding, MessageClass::request, kSampleId)
                   .padding(' ')
                   .add_text(attr::kSoftware, "STUN test client")
                   .add_u32(attr::kPriority, 0x6e0001ff)
                   .add_u64(attr::kIceControlled, 0x932ff9b151263b36)
                   .add_text(attr::kUsername, "evtj:h6vY")
                   .add_message_integrity(key.view())
                   .add_fingerprint()
                   .finish();
  EXPECT_EQ(built, raw);
}

// RFC 5769 §2.2 and §2.3: XOR-MAPPED-ADDRESS for both families; the IPv4 response is
// rebuilt exactly.
TEST(StunVectors, SampleResponses) {
  struct Case {
    const char* file;
    const char* mapped;
  };
  const Case cases[] = {
      {"rfc5769_ipv4_response.bin", "192.0.2.1:32853"},
      {"rfc5769_ipv6_response.bin", "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  auto key = short_term_key(kShortTermPassword);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto raw = fixture(c.file);
    auto m = parse_message(raw);
    ASSERT_TRUE(m) << m.error().code;
    EXPECT_EQ(m->message_class, MessageClass::success_response);
    ASSERT_TRUE(m->xor_address(attr::kXorMappedAddress));
    EXPECT_EQ(m->xor_address(attr::kXorMappedAddress)->to_string(), c.mapped);
    EXPECT_EQ(m->text(attr::kSoftware), "test vector");
    EXPECT_TRUE(m->verify_message_integrity(key.view()));
    EXPECT_TRUE(m->verify_fingerprint());

    auto built = MessageBuilder(method::kBinding, MessageClass::success_response, kSampleId)
                     .padding(' ')
                     .add_text(attr::kSoftware, "test vector")
                     .add_xor_address(attr::kXorMappedAddress, *SocketAddress::parse(c.mapped))
                     .add_message_integrity(key.view())
                     .add_fingerprint()
                     .finish();
    EXPECT_EQ(built, raw);
  }
}

// RFC 5769 §2.4: long-term credentials with a UTF-8 user name.
TEST(StunVectors, LongTermRequest) {
  auto raw = fixture("rfc5769_long_term_request.bin");
  auto m = parse_message(raw);
  ASSERT_TRUE(m) << m.error().code;
  auto username = m->text(attr::kUsername);
  ASSERT_TRUE(username);
  EXPECT_EQ(*username, "\u30de\u30c8\u30ea\u30c3\u30af\u30b9");
  EXPECT_EQ(m->text(attr::kRealm), "example.org");
  EXPECT_EQ(m->text(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  auto key = long_term_key(kPasswordAlgorithmMd5, *username, "example.org", "TheMatrIX");
  ASSERT_TRUE(key);
  EXPECT_TRUE(m->verify_message_integrity(key->view()));
  EXPECT_FALSE(m->verify_fingerprint());  // the vector has none

  auto built = MessageBuilder(method::kBinding, MessageClass::request, m->transaction_id)
                   .add_text(attr::kUsername, *username)
                   .add_text(attr::kNonce, "f//499k954d6OL34oL9FSTvy64sA")
                   .add_text(attr::kRealm, "example.org")
                   .add_message_integrity(key->view())
                   .finish();
  EXPECT_EQ(built, raw);
  EXPECT_EQ(long_term_key(7, "u", "r", "p").error().code, errors::kUnknownPasswordAlgorithm);
}

TEST(StunMessage, Sha256IntegrityCoversWhatPrecedesIt) {
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto key = long_term_key(kPasswordAlgorithmSha256, "user", "realm", "pass");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  auto raw = MessageBuilder(method::kAllocate, MessageClass::request, id)
                 .add_requested_transport(kTransportUdp)
                 .add(attr::kUserhash, userhash("user", "realm"))
                 .add_password_algorithm({kPasswordAlgorithmSha256, {}})
                 .add_message_integrity(key->view())
                 .add_message_integrity_sha256(key->view())
                 .add_fingerprint()
                 .finish();
  auto m = parse_message(raw);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->verify_message_integrity(key->view()));
  EXPECT_TRUE(m->verify_message_integrity_sha256(key->view()));
  EXPECT_TRUE(m->verify_fingerprint());
  // One flipped bit before the MACs breaks both, and the fingerprint.
  raw[24] ^= 1;
  auto flipped = parse_message(raw);
  ASSERT_TRUE(flipped);
  EXPECT_FALSE(flipped->verify_message_integrity(key->view()));
  EXPECT_FALSE(flipped->verify_message_integrity_sha256(key->view()));
  EXPECT_FALSE(flipped->verify_fingerprint());
}

TEST(StunMessage, TypedAttributesRoundTrip) {
  TransactionId id{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  std::vector<PasswordAlgorithm> algorithms{{kPasswordAlgorithmMd5, {}},
                                            {kPasswordAlgorithmSha256, {1, 2, 3}}};
  auto raw = MessageBuilder(method::kChannelBind, MessageClass::error_response, id)
                 .add_error_code(438, "Stale Nonce")
                 .add_channel_number(0x4001)
                 .add_xor_address(attr::kXorPeerAddress, *SocketAddress::parse("[::1]:9"))
                 .add_xor_address(attr::kXorRelayedAddress, *SocketAddress::parse("10.0.0.1:5"))
                 .add_mapped_address(*SocketAddress::parse("192.0.2.9:77"))
                 .add_u32(attr::kLifetime, 600)
                 .add_password_algorithms(algorithms)
                 .add(attr::kUnknownAttributes, base::Bytes{0x00, 0x1a, 0x80, 0x00})
                 .add_flag(attr::kUseCandidate)
                 .finish();
  auto m = parse_message(raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, method::kChannelBind);
  EXPECT_EQ(m->message_class, MessageClass::error_response);
  ASSERT_TRUE(m->error_code());
  EXPECT_EQ(m->error_code()->code, 438);
  EXPECT_EQ(m->error_code()->reason, "Stale Nonce");
  EXPECT_EQ(m->u32(attr::kChannelNumber), 0x40010000u);
  EXPECT_EQ(m->xor_address(attr::kXorPeerAddress)->to_string(), "[::1]:9");
  EXPECT_EQ(m->xor_address(attr::kXorRelayedAddress)->to_string(), "10.0.0.1:5");
  EXPECT_EQ(m->mapped_address()->to_string(), "192.0.2.9:77");
  EXPECT_EQ(m->u32(attr::kLifetime), 600u);
  ASSERT_TRUE(m->password_algorithms());
  ASSERT_EQ(m->password_algorithms()->size(), 2u);
  EXPECT_EQ((*m->password_algorithms())[1].parameters, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(m->unknown_attributes(), (std::vector<std::uint16_t>{0x001a, 0x8000}));
  EXPECT_TRUE(m->has(attr::kUseCandidate));
  EXPECT_FALSE(m->has(attr::kRealm));
  EXPECT_FALSE(m->u64(attr::kLifetime));  // wrong size reads as none
}

TEST(StunMessage, HostileInputGetsDistinctCodes) {
  auto good = fixture("rfc5769_request.bin");
  auto with = [&](auto change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::string_view code;
  };
  const Case cases[] = {
      {"empty", {}, errors::kTooShort},
      {"header cut", base::Bytes(good.begin(), good.begin() + 19), errors::kTooShort},
      {"body cut", base::Bytes(good.begin(), good.end() - 4), errors::kTooShort},
      {"trailing byte", with([](base::Bytes& b) { b.push_back(0); }), errors::kTooLong},
      {"leading bits", with([](base::Bytes& b) { b[0] |= 0x80; }), errors::kBadMessage},
      {"cookie", with([](base::Bytes& b) { b[7] ^= 1; }), errors::kBadMessage},
      {"length not x4", with([](base::Bytes& b) {
         b[3] = 0x57;
         b.pop_back();
       }),
       errors::kBadMessage},
      {"attribute overrun", with([](base::Bytes& b) { b[23] = 0x40; }), errors::kBadMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_message(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, c.code);
  }
  EXPECT_EQ(parse_message(good, ParseLimits{100, 64}).error().code, errors::kTooLong);
  EXPECT_EQ(parse_message(good, ParseLimits{65535, 3}).error().code, errors::kTooManyAttributes);
  EXPECT_TRUE(looks_like_stun(good));
  EXPECT_FALSE(looks_like_stun(base::Bytes(good.begin(), good.end() - 1)));
  EXPECT_EQ(framed_size(base::ByteView(good).first(20)), good.size());
}

// Truncation ladder: every prefix of every vector fails cleanly and never reads past the end.
TEST(StunMessage, EveryPrefixFailsCleanly) {
  for (const char* name : {"rfc5769_request.bin", "rfc5769_ipv4_response.bin",
                           "rfc5769_ipv6_response.bin", "rfc5769_long_term_request.bin"}) {
    auto raw = fixture(name);
    for (std::size_t n = 0; n < raw.size(); ++n) {
      auto m = parse_message(base::ByteView(raw).first(n));
      ASSERT_FALSE(m) << name << " " << n;
    }
  }
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  TransactionId id{};
  auto raw = MessageBuilder(method::kBinding, MessageClass::request, id)
                 .add_text(attr::kUsername, "a:b")
                 .add_message_integrity(short_term_key("pw").view())
                 .add_u32(attr::kPriority, 5)  // unprotected: must not be believed
                 .add_fingerprint()
                 .finish();
  auto m = parse_message(raw);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(attr::kPriority));
  EXPECT_TRUE(m->verify_message_integrity(short_term_key("pw").view()));
  EXPECT_TRUE(m->verify_fingerprint());
}

TEST(StunMessage, RandomTransactionIdsDiffer) {
  auto a = random_transaction_id();
  auto b = random_transaction_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace webrtc::stun
