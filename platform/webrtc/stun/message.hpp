#pragma once
// STUN messages (RFC 8489): parsing with bounds, building, MESSAGE-INTEGRITY,
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT. Pure functions and values; any thread may use them.
//
//   auto request = MessageBuilder(method::kBinding, MessageClass::request, txid)
//                      .add_text(attr::kUsername, "a:b")
//                      .add_message_integrity(key)
//                      .add_fingerprint()
//                      .finish();
//   auto message = parse_message(datagram);   // Result<Message>
//   if (message && message->verify_message_integrity(key)) { ... }

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/stun/socket_address.hpp"

namespace webrtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// A fresh 96-bit id from the secure random source; fails with "stun_random_failed".
[[nodiscard]] base::Result<TransactionId> random_transaction_id();

enum class MessageClass : std::uint8_t {
  request = 0,
  indication = 1,
  success_response = 2,
  error_response = 3,
};

namespace method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kUserhash = 0x001E;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kAlternateDomain = 0x8003;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kAlternateServer = 0x8023;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Values of REQUESTED-TRANSPORT (RFC 8656 §18.7) and PASSWORD-ALGORITHM (RFC 8489 §18.5).
inline constexpr std::uint8_t kTransportUdp = 17;
inline constexpr std::uint16_t kPasswordAlgorithmMd5 = 0x0001;
inline constexpr std::uint16_t kPasswordAlgorithmSha256 = 0x0002;

struct Attribute {
  std::uint16_t type = 0;
  // Offset of the attribute's 4-byte header inside the message.
  std::size_t offset = 0;
  base::Bytes value;
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

struct PasswordAlgorithm {
  std::uint16_t algorithm = 0;
  base::Bytes parameters;
};

struct ParseLimits {
  std::size_t max_size = 65535;
  std::size_t max_attributes = 64;
};

class Message {
 public:
  std::uint16_t method = 0;
  MessageClass message_class = MessageClass::request;
  TransactionId transaction_id{};
  // In wire order. Attributes after MESSAGE-INTEGRITY other than MESSAGE-INTEGRITY-SHA256 and
  // FINGERPRINT are dropped by the parser (RFC 8489 §14.5), as is anything after FINGERPRINT.
  std::vector<Attribute> attributes;
  // The message exactly as received, needed to check integrity and fingerprint.
  base::Bytes raw;

  // The first attribute of that type, or null (RFC 8489 §14: later duplicates are ignored).
  const Attribute* find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type) != nullptr; }

  // Typed readers: none when the attribute is absent or its value is malformed.
  std::optional<SocketAddress> xor_address(std::uint16_t type) const;
  std::optional<SocketAddress> mapped_address() const;
  std::optional<std::string_view> text(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<std::uint64_t> u64(std::uint16_t type) const;
  std::optional<ErrorCode> error_code() const;
  std::optional<std::vector<PasswordAlgorithm>> password_algorithms() const;
  std::optional<std::vector<std::uint16_t>> unknown_attributes() const;

  // True when MESSAGE-INTEGRITY is present and matches HMAC-SHA1 under `key`.
  bool verify_message_integrity(base::ByteView key) const;
  // True when MESSAGE-INTEGRITY-SHA256 is present and matches (16 to 32 bytes, RFC 8489 §14.6).
  bool verify_message_integrity_sha256(base::ByteView key) const;
  // True when FINGERPRINT is present and matches.
  bool verify_fingerprint() const;
};

// Parses one whole datagram. Codes: "stun_too_short", "stun_too_long", "stun_bad_message",
// "stun_too_many_attributes". Unknown attributes are kept; their meaning is the caller's.
[[nodiscard]] base::Result<Message> parse_message(base::ByteView bytes, ParseLimits limits = {});

// Cheap test for demultiplexing (RFC 7983): leading bits zero, magic cookie, length fits.
bool looks_like_stun(base::ByteView bytes);

// On a byte stream: the size of the STUN message whose header starts `bytes`, or none when
// fewer than 20 bytes are there or the header is not STUN.
std::optional<std::size_t> framed_size(base::ByteView bytes);

class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t method, MessageClass message_class, const TransactionId& id);

  // The byte that pads values to a multiple of four (RFC 8489 §14 lets it be anything; zero
  // unless changed, which only byte-exact tests against published vectors need).
  MessageBuilder& padding(std::uint8_t byte) {
    padding_ = byte;
    return *this;
  }
  MessageBuilder& add(std::uint16_t type, base::ByteView value);
  MessageBuilder& add_text(std::uint16_t type, std::string_view text);
  MessageBuilder& add_flag(std::uint16_t type) { return add(type, {}); }
  MessageBuilder& add_u32(std::uint16_t type, std::uint32_t value);
  MessageBuilder& add_u64(std::uint16_t type, std::uint64_t value);
  MessageBuilder& add_xor_address(std::uint16_t type, const SocketAddress& address);
  MessageBuilder& add_mapped_address(const SocketAddress& address);
  MessageBuilder& add_error_code(int code, std::string_view reason);
  MessageBuilder& add_requested_transport(std::uint8_t protocol);
  MessageBuilder& add_channel_number(std::uint16_t channel);
  MessageBuilder& add_password_algorithms(const std::vector<PasswordAlgorithm>& algorithms);
  MessageBuilder& add_password_algorithm(const PasswordAlgorithm& algorithm);
  // The three below must come last, in this order when combined.
  MessageBuilder& add_message_integrity(base::ByteView key);
  MessageBuilder& add_message_integrity_sha256(base::ByteView key);
  MessageBuilder& add_fingerprint();

  const base::Bytes& bytes() const { return bytes_; }
  // Hands the bytes over; the builder is empty afterwards.
  base::Bytes finish() { return std::move(bytes_); }

 private:
  void set_length(std::size_t attributes_size);
  std::size_t begin_attribute(std::uint16_t type, std::size_t value_size);
  base::Bytes bytes_;
  std::uint8_t padding_ = 0;
};

}  // namespace webrtc::stun
