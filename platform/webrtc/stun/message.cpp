#include "platform/webrtc/stun/message.hpp"

#include <algorithm>
#include <cstring>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/stun/errors.hpp"
#include "platform/webrtc/stun/internal/crc32.hpp"

namespace webrtc::stun {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void put16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(base::Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// The message type packs the class bits C1 C0 between the method bits (RFC 8489 §5).
std::uint16_t encode_type(std::uint16_t method, MessageClass cls) {
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                    ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

void decode_type(std::uint16_t type, std::uint16_t& method, MessageClass& cls) {
  method =
      static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  cls = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}

// A copy of the message up to `end` with the length field set as if the message ended at
// `end + trailer` (RFC 8489 §14.5, §14.7): the input of integrity and fingerprint.
base::Bytes prefix_with_length(base::ByteView raw, std::size_t end, std::size_t trailer) {
  base::Bytes copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(end));
  auto length = static_cast<std::uint16_t>(end + trailer - kHeaderSize);
  copy[2] = static_cast<std::uint8_t>(length >> 8);
  copy[3] = static_cast<std::uint8_t>(length);
  return copy;
}

bool header_ok(base::ByteView bytes) {
  return bytes.size() >= kHeaderSize && (bytes[0] & 0xC0) == 0 &&
         read32(bytes.data() + 4) == kMagicCookie && (read16(bytes.data() + 2) & 3) == 0;
}

base::Result<SocketAddress> decode_address(base::ByteView v) {
  if (v.size() < 4 || v[0] != 0) {
    return base::fail(errors::kBadMessage, "address attribute");
  }
  SocketAddress out;
  out.port = read16(v.data() + 2);
  if (v[1] == 0x01 && v.size() == 8) {
    out.ip.family = AddressFamily::ipv4;
  } else if (v[1] == 0x02 && v.size() == 20) {
    out.ip.family = AddressFamily::ipv6;
  } else {
    return base::fail(errors::kBadMessage, "address family or size");
  }
  std::memcpy(out.ip.bytes.data(), v.data() + 4, out.ip.size());
  return out;
}

// XOR with the cookie and, for IPv6, the transaction id (RFC 8489 §14.2); its own inverse.
SocketAddress xor_mask(SocketAddress a, const TransactionId& id) {
  std::uint8_t mask[16];
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  std::memcpy(mask + 4, id.data(), id.size());
  a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  for (std::size_t i = 0; i < a.ip.size(); ++i) {
    a.ip.bytes[i] ^= mask[i];
  }
  return a;
}

}  // namespace

base::Result<TransactionId> random_transaction_id() {
  TransactionId id{};
  if (auto ok = base::secure_random(id); !ok) {
    return base::fail(errors::kRandomFailed, ok.error().detail);
  }
  return id;
}

bool looks_like_stun(base::ByteView bytes) {
  return header_ok(bytes) && read16(bytes.data() + 2) + kHeaderSize == bytes.size();
}

std::optional<std::size_t> framed_size(base::ByteView bytes) {
  if (!header_ok(bytes)) {
    return std::nullopt;
  }
  return read16(bytes.data() + 2) + kHeaderSize;
}

base::Result<Message> parse_message(base::ByteView bytes, ParseLimits limits) {
  if (bytes.size() > limits.max_size) {
    return base::fail(errors::kTooLong, "datagram beyond the size limit");
  }
  if (bytes.size() < kHeaderSize) {
    return base::fail(errors::kTooShort, "shorter than the header");
  }
  if (!header_ok(bytes)) {
    return base::fail(errors::kBadMessage, "not a STUN header");
  }
  std::size_t length = read16(bytes.data() + 2);
  if (kHeaderSize + length > bytes.size()) {
    return base::fail(errors::kTooShort, "truncated body");
  }
  if (kHeaderSize + length < bytes.size()) {
    return base::fail(errors::kTooLong, "bytes after the message");
  }
  Message m;
  decode_type(read16(bytes.data()), m.method, m.message_class);
  std::memcpy(m.transaction_id.data(), bytes.data() + 8, 12);
  bool after_integrity = false;
  std::size_t pos = kHeaderSize;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) {
      return base::fail(errors::kBadMessage, "attribute header runs past the end");
    }
    std::uint16_t type = read16(bytes.data() + pos);
    std::size_t size = read16(bytes.data() + pos + 2);
    if (padded(size) > bytes.size() - pos - 4) {
      return base::fail(errors::kBadMessage, "attribute value runs past the end");
    }
    if (m.attributes.size() >= limits.max_attributes) {
      return base::fail(errors::kTooManyAttributes, "attribute count");
    }
    bool keep =
        !after_integrity || type == attr::kMessageIntegritySha256 || type == attr::kFingerprint;
    if (keep) {
      auto value = bytes.subspan(pos + 4, size);
      m.attributes.push_back(Attribute{type, pos, base::Bytes(value.begin(), value.end())});
    }
    pos += 4 + padded(size);
    if (type == attr::kMessageIntegrity || type == attr::kMessageIntegritySha256) {
      after_integrity = true;
    }
    if (type == attr::kFingerprint) {
      break;  // RFC 8489 §14.7: FINGERPRINT is last; ignore what follows
    }
  }
  m.raw.assign(bytes.begin(), bytes.end());
  return m;
}

const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) {
      return &a;
    }
  }
  return nullptr;
}

std::optional<SocketAddress> Message::xor_address(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (a == nullptr) {
    return std::nullopt;
  }
  auto plain = decode_address(a->value);
  if (!plain) {
    return std::nullopt;
  }
  return xor_mask(*plain, transaction_id);
}

std::optional<SocketAddress> Message::mapped_address() const {
  const Attribute* a = find(attr::kMappedAddress);
  if (a == nullptr) {
    return std::nullopt;
  }
  auto plain = decode_address(a->value);
  return plain ? std::optional(*plain) : std::nullopt;
}

std::optional<std::string_view> Message::text(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (a == nullptr) {
    return std::nullopt;
  }
  return base::as_text(a->value);
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (a == nullptr || a->value.size() != 4) {
    return std::nullopt;
  }
  return read32(a->value.data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (a == nullptr || a->value.size() != 8) {
    return std::nullopt;
  }
  return (std::uint64_t{read32(a->value.data())} << 32) | read32(a->value.data() + 4);
}

std::optional<ErrorCode> Message::error_code() const {
  const Attribute* a = find(attr::kErrorCode);
  if (a == nullptr || a->value.size() < 4) {
    return std::nullopt;
  }
  int cls = a->value[2] & 0x07;
  int number = a->value[3];
  if (cls < 3 || cls > 6 || number > 99) {
    return std::nullopt;
  }
  return ErrorCode{cls * 100 + number, std::string(base::as_text(a->value).substr(4))};
}

std::optional<std::vector<PasswordAlgorithm>> Message::password_algorithms() const {
  const Attribute* a = find(attr::kPasswordAlgorithms);
  if (a == nullptr) {
    return std::nullopt;
  }
  std::vector<PasswordAlgorithm> out;
  std::size_t pos = 0;
  const auto& v = a->value;
  while (pos < v.size()) {
    if (v.size() - pos < 4) {
      return std::nullopt;
    }
    std::uint16_t alg = read16(v.data() + pos);
    std::size_t size = read16(v.data() + pos + 2);
    if (padded(size) > v.size() - pos - 4) {
      return std::nullopt;
    }
    auto params = base::ByteView(v).subspan(pos + 4, size);
    out.push_back(PasswordAlgorithm{alg, base::Bytes(params.begin(), params.end())});
    pos += 4 + padded(size);
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> Message::unknown_attributes() const {
  const Attribute* a = find(attr::kUnknownAttributes);
  if (a == nullptr || a->value.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < a->value.size(); i += 2) {
    out.push_back(read16(a->value.data() + i));
  }
  return out;
}

bool Message::verify_message_integrity(base::ByteView key) const {
  const Attribute* a = find(attr::kMessageIntegrity);
  if (a == nullptr || a->value.size() != 20) {
    return false;
  }
  auto input = prefix_with_length(raw, a->offset, 24);
  auto mac = base::hmac_sha1(key, input);
  return base::constant_time_equal(mac, a->value);
}

bool Message::verify_message_integrity_sha256(base::ByteView key) const {
  const Attribute* a = find(attr::kMessageIntegritySha256);
  std::size_t n = a == nullptr ? 0 : a->value.size();
  if (n < 16 || n > 32 || n % 4 != 0) {
    return false;
  }
  auto input = prefix_with_length(raw, a->offset, 4 + n);
  auto mac = base::hmac_sha256(key, input);
  return base::constant_time_equal(base::ByteView(mac).first(n), a->value);
}

bool Message::verify_fingerprint() const {
  const Attribute* a = find(attr::kFingerprint);
  if (a == nullptr || a->value.size() != 4) {
    return false;
  }
  auto input = prefix_with_length(raw, a->offset, 8);
  return (internal::crc32(input) ^ kFingerprintXor) == read32(a->value.data());
}

MessageBuilder::MessageBuilder(std::uint16_t method, MessageClass message_class,
                               const TransactionId& id) {
  bytes_.reserve(128);
  put16(bytes_, encode_type(method, message_class));
  put16(bytes_, 0);
  put32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), id.begin(), id.end());
}

void MessageBuilder::set_length(std::size_t attributes_size) {
  bytes_[2] = static_cast<std::uint8_t>(attributes_size >> 8);
  bytes_[3] = static_cast<std::uint8_t>(attributes_size);
}

std::size_t MessageBuilder::begin_attribute(std::uint16_t type, std::size_t value_size) {
  std::size_t offset = bytes_.size();
  put16(bytes_, type);
  put16(bytes_, static_cast<std::uint16_t>(value_size));
  return offset;
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, base::ByteView value) {
  begin_attribute(type, value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize(padded(bytes_.size()), padding_);
  set_length(bytes_.size() - kHeaderSize);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t type, std::string_view text) {
  return add(type, base::as_bytes(text));
}

MessageBuilder& MessageBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  base::Bytes v;
  put32(v, value);
  return add(type, v);
}

MessageBuilder& MessageBuilder::add_u64(std::uint16_t type, std::uint64_t value) {
  base::Bytes v;
  put32(v, static_cast<std::uint32_t>(value >> 32));
  put32(v, static_cast<std::uint32_t>(value));
  return add(type, v);
}

namespace {

base::Bytes encode_address(const SocketAddress& a) {
  base::Bytes v;
  v.push_back(0);
  v.push_back(a.ip.is_v4() ? 0x01 : 0x02);
  put16(v, a.port);
  v.insert(v.end(), a.ip.bytes.begin(), a.ip.bytes.begin() + static_cast<long>(a.ip.size()));
  return v;
}

}  // namespace

MessageBuilder& MessageBuilder::add_xor_address(std::uint16_t type, const SocketAddress& address) {
  TransactionId id;
  std::memcpy(id.data(), bytes_.data() + 8, id.size());
  return add(type, encode_address(xor_mask(address, id)));
}

MessageBuilder& MessageBuilder::add_mapped_address(const SocketAddress& address) {
  return add(attr::kMappedAddress, encode_address(address));
}

MessageBuilder& MessageBuilder::add_error_code(int code, std::string_view reason) {
  base::Bytes v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  // RFC 8489 §14.8: the reason phrase is at most 127 characters (763 bytes).
  reason = reason.substr(0, std::min<std::size_t>(reason.size(), 763));
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::kErrorCode, v);
}

MessageBuilder& MessageBuilder::add_requested_transport(std::uint8_t protocol) {
  base::Bytes v{protocol, 0, 0, 0};
  return add(attr::kRequestedTransport, v);
}

MessageBuilder& MessageBuilder::add_channel_number(std::uint16_t channel) {
  base::Bytes v;
  put16(v, channel);
  put16(v, 0);
  return add(attr::kChannelNumber, v);
}

namespace {

void put_algorithm(base::Bytes& v, const PasswordAlgorithm& a) {
  put16(v, a.algorithm);
  put16(v, static_cast<std::uint16_t>(a.parameters.size()));
  v.insert(v.end(), a.parameters.begin(), a.parameters.end());
  v.resize(padded(v.size()), 0);
}

}  // namespace

MessageBuilder& MessageBuilder::add_password_algorithms(
    const std::vector<PasswordAlgorithm>& algorithms) {
  base::Bytes v;
  for (const auto& a : algorithms) {
    put_algorithm(v, a);
  }
  return add(attr::kPasswordAlgorithms, v);
}

MessageBuilder& MessageBuilder::add_password_algorithm(const PasswordAlgorithm& algorithm) {
  base::Bytes v;
  put_algorithm(v, algorithm);
  return add(attr::kPasswordAlgorithm, v);
}

MessageBuilder& MessageBuilder::add_message_integrity(base::ByteView key) {
  set_length(bytes_.size() + 24 - kHeaderSize);
  auto mac = base::hmac_sha1(key, bytes_);
  return add(attr::kMessageIntegrity, mac);
}

MessageBuilder& MessageBuilder::add_message_integrity_sha256(base::ByteView key) {
  set_length(bytes_.size() + 36 - kHeaderSize);
  auto mac = base::hmac_sha256(key, bytes_);
  return add(attr::kMessageIntegritySha256, mac);
}

MessageBuilder& MessageBuilder::add_fingerprint() {
  set_length(bytes_.size() + 8 - kHeaderSize);
  std::uint32_t crc = internal::crc32(bytes_) ^ kFingerprintXor;
  return add_u32(attr::kFingerprint, crc);
}

}  // namespace webrtc::stun
