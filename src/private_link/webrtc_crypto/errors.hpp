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

namespace quillmere::private_link::errors {

inline constexpr std::string_view kRngUnavailable = "rng_unavailable";
inline constexpr std::string_view kDtlsKeygenFailed = "dtls_keygen_failed";
inline constexpr std::string_view kDtlsPkcs8Failed = "dtls_pkcs8_failed";
inline constexpr std::string_view kDtlsSpkiFailed = "dtls_spki_failed";
inline constexpr std::string_view kDtlsSpkiParseFailed = "dtls_spki_parse_failed";
inline constexpr std::string_view kDtlsSerialFailed = "dtls_serial_failed";
inline constexpr std::string_view kDtlsNameFailed = "dtls_name_failed";
inline constexpr std::string_view kDtlsTimeFailed = "dtls_time_failed";
inline constexpr std::string_view kDtlsBuilderFailed = "dtls_builder_failed";
inline constexpr std::string_view kDtlsCertSignFailed = "dtls_cert_sign_failed";
inline constexpr std::string_view kDtlsCertEncodeFailed = "dtls_cert_encode_failed";

}  // namespace quillmere::private_link::errors
