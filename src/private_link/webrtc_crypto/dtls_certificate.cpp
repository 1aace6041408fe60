#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "src/private_link/webrtc_crypto/internal/certificate_builder.hpp"
#include "src/private_link/webrtc_crypto/internal/der.hpp"
#include "src/private_link/webrtc_crypto/internal/deterministic_ecdsa.hpp"

namespace quillmere::private_link {
namespace internal {
namespace {

// ecdsa-with-SHA256 (RFC 5758 §3.2; parameters absent), id-at-commonName, id-at-organizationName.
constexpr std::uint8_t kEcdsaWithSha256Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t kOrganizationOid[] = {0x55, 0x04, 0x0A};

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

// Copies OpenSSL-allocated DER out and frees it, wiping first when it held a secret.
base::Bytes take_der(unsigned char* der, int len, bool secret) {
  base::Bytes out(der, der + len);
  if (secret) {
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  } else {
    OPENSSL_free(der);
  }
  return out;
}

struct KeyPair {
  PkeyPtr pkey;
};

// The pair as an OpenSSL key object, which step 4 encodes.
base::Result<KeyPair> key_object(const BIGNUM* d, const unsigned char (&pub_oct)[65]) {
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(
      OSSL_PARAM_BLD_new());
  char group_name[] = "prime256v1";
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_oct,
                                       sizeof pub_oct) != 1) {
    return fail(errors::kDtlsPkcs8Failed, "key parameters");
  }
  // The secret scalar's copy in the parameter block is wiped by OSSL_PARAM_free (secure BN).
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail(errors::kDtlsPkcs8Failed, "key object");
  }
  return KeyPair{PkeyPtr(pkey)};
}

// Steps 2 and 3: the scalar must lie in [1, n-1]; the public point is d·G.
base::Result<KeyPair> make_key_pair(base::ByteView seed) {
  std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>> owned(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const EC_GROUP* group = owned.get();
  BnPtr d(BN_secure_new());
  if (group == nullptr || !d || !BN_bin2bn(seed.data(), static_cast<int>(seed.size()), d.get())) {
    return fail(errors::kDtlsKeygenFailed, "bignum setup");
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
    return fail(errors::kDtlsKeygenFailed, "scalar is zero or not below the group order");
  }
  std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>> pub(EC_POINT_new(group));
  unsigned char pub_oct[65];
  if (!pub || EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_oct, sizeof pub_oct,
                         nullptr) != sizeof pub_oct) {
    return fail(errors::kDtlsKeygenFailed, "public point");
  }
  return key_object(d.get(), pub_oct);
}

base::Result<base::SecretBytes> encode_pkcs8(EVP_PKEY* pkey) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
      EVP_PKEY2PKCS8(pkey));
  unsigned char* der = nullptr;
  const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
  if (len <= 0) {
    return fail(errors::kDtlsPkcs8Failed);
  }
  return base::SecretBytes(take_der(der, len, true));
}

base::Result<base::Bytes> encode_spki(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) {
    return fail(errors::kDtlsSpkiFailed);
  }
  base::Bytes spki = take_der(der, len, false);
  const unsigned char* p = spki.data();
  EVP_PKEY* back = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  const bool whole = back != nullptr && p == spki.data() + spki.size();
  EVP_PKEY_free(back);
  if (!whole) {
    return fail(errors::kDtlsSpkiParseFailed);
  }
  return spki;
}

// Step 6: 16 random bytes, first byte = (b AND 0x7E) OR 0x01, so the INTEGER is positive and
// needs no leading zero (X.690 §8.3.2).
base::Result<base::Bytes> make_serial(const RandomSource& random) {
  std::uint8_t serial[16];
  if (auto ok = random(serial); !ok) {
    return fail(errors::kRngUnavailable, ok.error().detail);
  }
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) | 0x01);
  return der_tlv(kDerInteger, serial);
}

base::Result<base::Bytes> make_validity(std::int64_t now) {
  const std::int64_t not_before =
      now >= std::numeric_limits<std::int64_t>::min() + kNotBeforeBackdate
          ? now - kNotBeforeBackdate
          : now;
  if (now > std::numeric_limits<std::int64_t>::max() - kValidity) {
    return fail(errors::kDtlsTimeFailed, "notAfter overflows");
  }
  auto nb = der_certificate_time(not_before);
  auto na = der_certificate_time(now + kValidity);
  if (!nb || !na) {
    return fail(errors::kDtlsTimeFailed, "outside the years 0..9999");
  }
  return der_constructed(kDerSequence, {*nb, *na});
}

}  // namespace

base::Result<base::Bytes> encode_rfc4514_name(std::string_view text) {
  std::vector<base::Bytes> rdns;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) {
      return fail(errors::kDtlsNameFailed, "trailing comma");
    }
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == part.size()) {
      return fail(errors::kDtlsNameFailed, "attribute without type or value");
    }
    const std::string_view type = part.substr(0, eq);
    const std::string_view value = part.substr(eq + 1);
    // Escapes, multi-valued RDNs and hex values are not needed for our fixed subject.
    if (value.find_first_of("\\+\"<>;=#") != std::string_view::npos || value.front() == ' ' ||
        value.back() == ' ') {
      return fail(errors::kDtlsNameFailed, "value needs escaping");
    }
    base::ByteView oid;
    if (base::ascii_iequals(type, "CN")) {
      oid = kCommonNameOid;
    } else if (base::ascii_iequals(type, "O")) {
      oid = kOrganizationOid;
    } else {
      return fail(errors::kDtlsNameFailed, "unsupported attribute type");
    }
    const base::Bytes atv = der_constructed(
        kDerSequence, {der_tlv(kDerOid, oid), der_tlv(kDerUtf8String, base::as_bytes(value))});
    rdns.push_back(der_constructed(kDerSet, {atv}));
  }
  if (rdns.empty()) {
    return fail(errors::kDtlsNameFailed, "empty name");
  }
  base::Bytes content;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    content.insert(content.end(), it->begin(), it->end());
  }
  return der_tlv(kDerSequence, content);
}

namespace {

// Steps 9 to 11: TBSCertificate with issuer = subject and no extensions, signature, DER.
base::Result<base::Bytes> sign_certificate(base::ByteView scalar, base::ByteView serial,
                                           base::ByteView name, base::ByteView validity,
                                           base::ByteView spki) {
  if (serial.empty() || name.empty() || spki.empty()) {
    return fail(errors::kDtlsBuilderFailed);
  }
  const base::Bytes algorithm =
      der_constructed(kDerSequence, {der_tlv(kDerOid, kEcdsaWithSha256Oid)});
  // RFC 5280 §4.1: a version 1 TBSCertificate starts with the serial number.
  const base::Bytes tbs =
      der_constructed(kDerSequence, {serial, algorithm, name, validity, name, spki});
  auto signature = sign_p256_sha256(scalar, tbs);
  if (!signature) {
    return base::fail(signature.error());
  }
  auto signature_der = ecdsa_signature_der(*signature);
  if (!signature_der) {
    return base::fail(signature_der.error());
  }
  base::Bytes certificate =
      der_constructed(kDerSequence, {tbs, algorithm, der_bit_string(*signature_der)});
  if (certificate.size() < tbs.size()) {
    return fail(errors::kDtlsCertEncodeFailed);
  }
  return certificate;
}

}  // namespace

base::Result<DtlsCertificate> build_self_signed_dtls_cert(const RandomSource& random,
                                                          std::int64_t unix_now,
                                                          std::string_view subject) {
  // The seed is the secret scalar; SecretBytes wipes it on every return path.
  base::SecretBytes seed(base::Bytes(32));
  if (auto ok = random(std::span<std::uint8_t>(seed.data(), seed.size())); !ok) {
    return fail(errors::kRngUnavailable, ok.error().detail);
  }
  auto pair = make_key_pair(seed.view());
  if (!pair) {
    return base::fail(pair.error());
  }
  auto pkcs8 = encode_pkcs8(pair->pkey.get());
  if (!pkcs8) {
    return base::fail(pkcs8.error());
  }
  auto spki = encode_spki(pair->pkey.get());
  if (!spki) {
    return base::fail(spki.error());
  }
  auto serial = make_serial(random);
  if (!serial) {
    return base::fail(serial.error());
  }
  auto name = encode_rfc4514_name(subject);
  if (!name) {
    return base::fail(name.error());
  }
  auto validity = make_validity(unix_now);
  if (!validity) {
    return base::fail(validity.error());
  }
  auto certificate = sign_certificate(seed.view(), *serial, *name, *validity, *spki);
  if (!certificate) {
    return base::fail(certificate.error());
  }
  return DtlsCertificate{std::move(*certificate), std::move(*pkcs8)};
}

}  // namespace internal

base::Result<DtlsCertificate> generate_self_signed_dtls_cert() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return internal::build_self_signed_dtls_cert(
      [](std::span<std::uint8_t> out) { return base::secure_random(out); },
      static_cast<std::int64_t>(now));
}

std::string format_sha256_dtls_fingerprint(base::ByteView certificate_der) {
  const base::Sha256Digest digest = base::sha256(certificate_der);
  std::string out = "sha-256 ";
  const std::string hex = base::hex_upper(digest);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) {
      out += ':';
    }
    out.append(hex, i, 2);
  }
  return out;
}

}  // namespace quillmere::private_link
