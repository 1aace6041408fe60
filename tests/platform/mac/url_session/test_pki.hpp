#pragma once
// A throw-away certificate authority for TLS tests: a CA and leaf certificates for chosen
// subject alternative names, written as PEM files into a directory.

#include <filesystem>
#include <string>

namespace mac::url::testing {

struct TestPki {
  std::filesystem::path ca_cert;      // the CA certificate (PEM)
  std::filesystem::path server_cert;  // leaf for IP:127.0.0.1 and DNS:localhost
  std::filesystem::path server_key;
  std::filesystem::path wrong_cert;  // leaf for DNS:wrong.test only, same CA
  std::filesystem::path wrong_key;
};

// Generates a fresh P-256 CA and leaves into `dir` (created). Aborts the test on failure.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace mac::url::testing
