#pragma once
// The few DER encodings (ITU-T X.690 §10) a self-signed X.509 certificate needs.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/base/bytes.hpp"

namespace quillmere::private_link::internal {

inline constexpr std::uint8_t kDerInteger = 0x02;
inline constexpr std::uint8_t kDerBitString = 0x03;
inline constexpr std::uint8_t kDerOid = 0x06;
inline constexpr std::uint8_t kDerUtf8String = 0x0C;
inline constexpr std::uint8_t kDerUtcTime = 0x17;
inline constexpr std::uint8_t kDerGeneralizedTime = 0x18;
inline constexpr std::uint8_t kDerSequence = 0x30;
inline constexpr std::uint8_t kDerSet = 0x31;

// Tag, definite length (short or long form) and content.
base::Bytes der_tlv(std::uint8_t tag, base::ByteView content);

// A constructed value (SEQUENCE or SET) of already-encoded elements, in the given order.
base::Bytes der_constructed(std::uint8_t tag, std::initializer_list<base::ByteView> elements);

// A BIT STRING with no unused bits.
base::Bytes der_bit_string(base::ByteView bits);

// RFC 5280 §4.1.2.5: UTCTime (YYMMDDHHMMSSZ) for 1950..2049, GeneralizedTime (YYYYMMDDHHMMSSZ)
// otherwise. nullopt for instants outside the years 0..9999.
std::optional<base::Bytes> der_certificate_time(std::int64_t unix_seconds);

}  // namespace quillmere::private_link::internal
