#include "tests/platform/webrtc/dtls/test_identity.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

namespace webrtc::dtls::testing {
namespace {

template <class T, class F>
base::Bytes to_der(T* object, F encode) {
  unsigned char* der = nullptr;
  const int len = encode(object, &der);
  if (len <= 0) {
    throw std::runtime_error("DER encoding failed");
  }
  base::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

TestIdentity make_test_identity(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) {
    throw std::runtime_error("key generation failed");
  }
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    throw std::runtime_error("certificate signing failed");
  }
  TestIdentity id;
  id.certificate_der = to_der(cert, [](X509* c, unsigned char** out) { return i2d_X509(c, out); });
  id.private_key_der = to_der(key, [](EVP_PKEY* k, unsigned char** out) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return len;
  });
  id.fingerprint = base::sha256(id.certificate_der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

void write_pem_files(const TestIdentity& id, const std::string& cert_path,
                     const std::string& key_path) {
  const unsigned char* p = id.certificate_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.certificate_der.size()));
  p = id.private_key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.private_key_der.size()));
  FILE* cf = std::fopen(cert_path.c_str(), "w");
  FILE* kf = std::fopen(key_path.c_str(), "w");
  const bool ok = cert != nullptr && key != nullptr && cf != nullptr && kf != nullptr &&
                  PEM_write_X509(cf, cert) == 1 &&
                  PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cf != nullptr) {
    std::fclose(cf);
  }
  if (kf != nullptr) {
    std::fclose(kf);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    throw std::runtime_error("writing PEM files failed");
  }
}

}  // namespace webrtc::dtls::testing
