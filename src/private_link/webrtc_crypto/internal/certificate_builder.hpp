#pragma once
// The certificate generator with its random source and clock passed in, so that every failure
// path can be driven by tests.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace quillmere::private_link::internal {

using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

inline constexpr std::string_view kDtlsSubject = "CN=quillmere-private-link,O=quillmere";
inline constexpr std::int64_t kNotBeforeBackdate = 3'600;
inline constexpr std::int64_t kValidity = 2'592'000;

[[nodiscard]] base::Result<DtlsCertificate> build_self_signed_dtls_cert(
    const RandomSource& random, std::int64_t unix_now, std::string_view subject = kDtlsSubject);

// DER Name for an RFC 4514 string of CN and O attributes; encoded in reverse text order
// (RFC 4514 §2.1). Fails with "dtls_name_failed".
[[nodiscard]] base::Result<base::Bytes> encode_rfc4514_name(std::string_view text);

}  // namespace quillmere::private_link::internal
