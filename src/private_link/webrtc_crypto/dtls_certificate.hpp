#pragma once
// Per-session DTLS identities: a fresh self-signed ECDSA P-256 certificate and the fingerprint
// text under which it is announced and compared.
//
// Nothing in the certificate is trusted by itself; peers accept it only when its SHA-256
// fingerprint matches the one announced in the signalling (RFC 8122, RFC 5763 §5).

#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/dtls/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/errors.hpp"

namespace quillmere::private_link {

using DtlsCertificate = webrtc::crypto::DtlsCertificate;

// A new certificate and its PKCS#8 private key. Version 1 X.509 (no extensions), 16-byte
// positive serial, subject = issuer = "CN=quillmere-private-link,O=quillmere", valid from an
// hour before now for 30 days, signed with ECDSA P-256/SHA-256 and an RFC 6979 nonce.
// Errors: the codes of errors.hpp. Stateless; any thread; reads the random source and clock.
[[nodiscard]] base::Result<DtlsCertificate> generate_self_signed_dtls_cert();

// "sha-256 " and the 32 SHA-256 bytes of `certificate_der` as upper-case hex pairs joined by
// ":" (103 characters; the canonical fingerprint form). Pure; any thread.
std::string format_sha256_dtls_fingerprint(base::ByteView certificate_der);

}  // namespace quillmere::private_link
