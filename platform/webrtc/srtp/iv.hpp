#pragma once
// Per-packet IVs of the SRTP transforms. Pure functions; any thread.

#include <array>
#include <cstdint>

#include "platform/base/bytes.hpp"

namespace webrtc::srtp {

// AES-CM (RFC 3711 §4.1.1): IV = (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16), with the
// 14-byte session salt and the 48-bit packet index (SRTP) or 31-bit SRTCP index.
std::array<std::uint8_t, 16> cm_iv(base::ByteView salt, std::uint32_t ssrc, std::uint64_t index);

// AEAD (RFC 7714 §8.1, §9.1): 00 00 || SSRC || the low 48 bits of `tail`, XOR the 12-byte
// salt. For SRTP `tail` is ROC || SEQ (the packet index); for SRTCP it is the SRTCP index.
std::array<std::uint8_t, 12> gcm_iv(base::ByteView salt, std::uint32_t ssrc, std::uint64_t tail);

}  // namespace webrtc::srtp
