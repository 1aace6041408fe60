#pragma once
// ECDSA over P-256 with SHA-256 and the deterministic nonce of RFC 6979 §3.2, built on
// OpenSSL's BIGNUM and EC_POINT primitives (OpenSSL 3.0 has no deterministic signing mode).

#include <array>
#include <cstdint>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::private_link::internal {

struct EcdsaSignature {
  std::array<std::uint8_t, 32> r;
  std::array<std::uint8_t, 32> s;
};

// Signs SHA-256(message) with the secret scalar `x` (32 big-endian bytes, 0 < x < n).
// Every intermediate secret (nonce, HMAC state, scalar copies) is wiped before returning.
// Fails with "dtls_cert_sign_failed".
[[nodiscard]] base::Result<EcdsaSignature> sign_p256_sha256(base::ByteView x,
                                                            base::ByteView message);

// The first nonce candidate of RFC 6979 §3.2 step h for this key and message (the nonce used
// unless it is out of range or gives r or s = 0). For checking against the RFC's vectors.
[[nodiscard]] base::Result<std::array<std::uint8_t, 32>> rfc6979_nonce_p256_sha256(
    base::ByteView x, base::ByteView message);

// The signature as an ECDSA-Sig-Value DER SEQUENCE (RFC 3279 §2.2.3).
[[nodiscard]] base::Result<base::Bytes> ecdsa_signature_der(const EcdsaSignature& sig);

}  // namespace quillmere::private_link::internal
