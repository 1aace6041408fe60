#pragma once
// Error codes of DTLS certificate generation, one per step that can fail.
//
//   "rng_unavailable"          the operating system's random source failed
//   "dtls_keygen_failed"       the 32 random bytes are not a valid P-256 secret scalar
//   "dtls_pkcs8_failed"        PKCS#8 encoding of the private key
//   "dtls_spki_failed"         SubjectPublicKeyInfo encoding of the public key
//   "dtls_spki_parse_failed"   parsing the encoded SubjectPublicKeyInfo back
//   "dtls_serial_failed"       building the serial number
//   "dtls_name_failed"         parsing the subject text
//   "dtls_time_failed"         converting notBefore or notAfter to a certificate time
//   "dtls_builder_failed"      building the to-be-signed certificate
//   "dtls_cert_sign_failed"    signing
//   "dtls_cert_encode_failed"  DER encoding of the certificate

#include <string_view>

#include "platform/base/errors.hpp"

namespace quillmere::private_link::errors {

using base::errors::kRngUnavailable;
inline constexpr base::ErrorCode kDtlsKeygenFailed{"dtls_keygen_failed"};
inline constexpr base::ErrorCode kDtlsPkcs8Failed{"dtls_pkcs8_failed"};
inline constexpr base::ErrorCode kDtlsSpkiFailed{"dtls_spki_failed"};
inline constexpr base::ErrorCode kDtlsSpkiParseFailed{"dtls_spki_parse_failed"};
inline constexpr base::ErrorCode kDtlsSerialFailed{"dtls_serial_failed"};
inline constexpr base::ErrorCode kDtlsNameFailed{"dtls_name_failed"};
inline constexpr base::ErrorCode kDtlsTimeFailed{"dtls_time_failed"};
inline constexpr base::ErrorCode kDtlsBuilderFailed{"dtls_builder_failed"};
inline constexpr base::ErrorCode kDtlsCertSignFailed{"dtls_cert_sign_failed"};
inline constexpr base::ErrorCode kDtlsCertEncodeFailed{"dtls_cert_encode_failed"};

}  // namespace quillmere::private_link::errors
