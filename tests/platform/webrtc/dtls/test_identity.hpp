#pragma once
// A throwaway self-signed ECDSA P-256 identity for DTLS tests, made with OpenSSL directly.

#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/crypto.hpp"

namespace webrtc::dtls::testing {

struct TestIdentity {
  base::Bytes certificate_der;
  base::Bytes private_key_der;  // PKCS#8
  base::Sha256Digest fingerprint;
};

TestIdentity make_test_identity(const std::string& common_name = "dtls-test");

// Writes the identity as PEM files (for openssl s_server / s_client and aiortc).
void write_pem_files(const TestIdentity& id, const std::string& cert_path,
                     const std::string& key_path);

}  // namespace webrtc::dtls::testing
