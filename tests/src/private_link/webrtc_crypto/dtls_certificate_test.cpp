#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "platform/base/hex.hpp"
#include "src/private_link/dtls_fingerprint.hpp"
#include "src/private_link/webrtc_crypto/internal/certificate_builder.hpp"
#include "src/private_link/webrtc_crypto/internal/der.hpp"
#include "src/private_link/webrtc_crypto/internal/deterministic_ecdsa.hpp"
#include "tests/support/run_command.hpp"

namespace quillmere::private_link {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Deleter> parse(const base::Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_EQ(p, der.data() + der.size());
  return std::unique_ptr<X509, X509Deleter>(x);
}

std::string asn1_string(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Bytes hex(const char* text) {
  return *base::hex_decode(text);
}

TEST(DtlsCertificate, EveryFieldParsesBackAsBuilt) {
  const std::int64_t before = unix_now();
  auto made = generate_self_signed_dtls_cert();
  ASSERT_TRUE(made) << made.error().code;
  auto cert = parse(made->certificate_der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), 0);  // v1: the version field is absent
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  // The TBSCertificate's first element is the serial INTEGER itself, not a [0] version tag.
  EXPECT_EQ(made->certificate_der[4], 0x30);
  EXPECT_EQ(made->certificate_der[8], 0x02);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  ASSERT_EQ(ASN1_STRING_length(serial), 16);
  const std::uint8_t first = ASN1_STRING_get0_data(serial)[0];
  EXPECT_EQ(first & 0x01, 1);
  EXPECT_LT(first, 0x80);
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  const X509_ALGOR* alg = X509_get0_tbs_sigalg(cert.get());
  int param_type = 0;
  X509_ALGOR_get0(nullptr, &param_type, nullptr, alg);
  EXPECT_EQ(param_type, V_ASN1_UNDEF);  // RFC 5758 §3.2: parameters absent

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  const struct {
    int nid;
    const char* value;
  } entries[] = {{NID_organizationName, "quillmere"}, {NID_commonName, "quillmere-private-link"}};
  for (int i = 0; i < 2; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), entries[i].nid);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(e)), V_ASN1_UTF8STRING);
    EXPECT_EQ(asn1_string(X509_NAME_ENTRY_get_data(e)), entries[i].value);
  }

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  EXPECT_EQ(days * 86400 + seconds, 2'595'600);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  ASN1_TIME* lower = ASN1_TIME_set(nullptr, before - 3600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, lower, X509_get0_notBefore(cert.get())), 1);
  ASN1_TIME_free(lower);
  EXPECT_EQ(days, 0);
  EXPECT_GE(seconds, 0);
  EXPECT_LE(seconds, 5);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  char group[32] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  unsigned char* spki = nullptr;
  const int spki_len = i2d_PUBKEY(pub, &spki);
  EXPECT_EQ(spki_len, 91);               // P-256 SPKI with an uncompressed point
  EXPECT_EQ(spki[spki_len - 65], 0x04);  // the uncompressed-point marker
  OPENSSL_free(spki);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  // The private key is PKCS#8 and belongs to the certificate.
  const unsigned char* p = made->private_key_der.view().data();
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(made->private_key_der.size()));
  ASSERT_NE(info, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);

  // DER is canonical: OpenSSL re-encodes the parsed certificate to the same bytes.
  unsigned char* again = nullptr;
  const int len = i2d_X509(cert.get(), &again);
  EXPECT_EQ(base::Bytes(again, again + len), made->certificate_der);
  OPENSSL_free(again);
}

TEST(DtlsCertificate, OpenSslCommandLineReadsAVersionOneCertificate) {
  auto made = generate_self_signed_dtls_cert();
  ASSERT_TRUE(made);
  const std::string path =
      ::testing::TempDir() + "/dtls_cert." + std::to_string(::getpid()) + ".der";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(made->certificate_der.data()),
             static_cast<std::streamsize>(made->certificate_der.size()));
  const auto run =
      testing_support::run_command("openssl x509 -inform DER -noout -text -in " + path + " 2>&1");
  ASSERT_TRUE(run.started);
  const std::string& text = run.output;
  EXPECT_EQ(run.status, 0) << text;
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Issuer: O = quillmere, CN = quillmere-private-link"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_EQ(text.find("X509v3"), std::string::npos);
}

TEST(DtlsCertificate, TwoCertificatesShareNothing) {
  auto a = generate_self_signed_dtls_cert();
  auto b = generate_self_signed_dtls_cert();
  ASSERT_TRUE(a && b);
  auto ca = parse(a->certificate_der);
  auto cb = parse(b->certificate_der);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())),
            0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), X509_get0_pubkey(cb.get())), 1);
  EXPECT_NE(format_sha256_dtls_fingerprint(a->certificate_der),
            format_sha256_dtls_fingerprint(b->certificate_der));
}

TEST(DtlsCertificate, SameRandomnessAndClockGiveTheSameBytes) {
  // With RFC 6979 nonces the signature, and so the whole certificate, is a function of inputs.
  auto random = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(i + 1);
    }
    return base::Status{};
  };
  auto a = internal::build_self_signed_dtls_cert(random, 1'700'000'000);
  auto b = internal::build_self_signed_dtls_cert(random, 1'700'000'000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->certificate_der, b->certificate_der);
  auto cert = parse(a->certificate_der);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  // Serial from the second draw: first byte 0x01 -> (0x01 & 0x7E) | 0x01 = 0x01.
  EXPECT_EQ(ASN1_STRING_get0_data(X509_get0_serialNumber(cert.get()))[0], 0x01);
}

TEST(DtlsCertificate, EachFailingStepReportsItsCode) {
  auto filler = [](std::uint8_t byte, int fail_on_call) {
    return [byte, fail_on_call, calls = 0](std::span<std::uint8_t> out) mutable {
      if (++calls == fail_on_call) {
        return base::Status(base::fail(base::Error{"rng_unavailable", "scripted"}));
      }
      std::fill(out.begin(), out.end(), byte);
      return base::Status{};
    };
  };
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    const char* name;
    internal::RandomSource random;
    std::int64_t now;
    std::string_view subject;
    const char* code;
  };
  const Case cases[] = {
      {"random source fails for the key", filler(7, 1), kNow, internal::kDtlsSubject,
       "rng_unavailable"},
      {"random source fails for the serial", filler(7, 2), kNow, internal::kDtlsSubject,
       "rng_unavailable"},
      {"zero scalar", filler(0, 0), kNow, internal::kDtlsSubject, "dtls_keygen_failed"},
      {"scalar above the order", filler(0xFF, 0), kNow, internal::kDtlsSubject,
       "dtls_keygen_failed"},
      {"unparsable subject", filler(7, 0), kNow, "CN=a,,O=b", "dtls_name_failed"},
      {"unknown attribute", filler(7, 0), kNow, "CN=a,XX=b", "dtls_name_failed"},
      {"notAfter past year 9999", filler(7, 0), 253'402'300'799 - 86'400, internal::kDtlsSubject,
       "dtls_time_failed"},
      {"largest instant", filler(7, 0), std::numeric_limits<std::int64_t>::max(),
       internal::kDtlsSubject, "dtls_time_failed"},
      {"smallest instant", filler(7, 0), std::numeric_limits<std::int64_t>::min(),
       internal::kDtlsSubject, "dtls_time_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = internal::build_self_signed_dtls_cert(c.random, c.now, c.subject);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, c.code);
  }
}

TEST(DtlsCertificate, TimesSwitchToGeneralizedTimeIn2050) {
  struct Case {
    std::int64_t unix;
    int tag;  // 0: not representable
    const char* text;
  };
  const Case cases[] = {
      {0, 0x17, "700101000000Z"},
      {2'524'607'999, 0x17, "491231235959Z"},      // 2049-12-31T23:59:59
      {2'524'608'000, 0x18, "20500101000000Z"},    // 2050-01-01
      {-631'152'001, 0x18, "19491231235959Z"},     // before 1950 UTCTime would misread
      {951'782'400, 0x17, "000229000000Z"},        // 2000-02-29
      {253'402'300'799, 0x18, "99991231235959Z"},  // last second of year 9999
      {253'402'300'800, 0, ""},
      {-62'167'219'201, 0, ""},  // the second before year 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    auto der = internal::der_certificate_time(c.unix);
    if (c.tag == 0) {
      EXPECT_FALSE(der);
      continue;
    }
    ASSERT_TRUE(der);
    EXPECT_EQ((*der)[0], c.tag);
    EXPECT_EQ(std::string(der->begin() + 2, der->end()), c.text);
  }
  // A certificate straddling the boundary mixes both forms (RFC 5280 §4.1.2.5).
  auto random = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0x42);
    return base::Status{};
  };
  auto made = internal::build_self_signed_dtls_cert(random, 2'524'608'000 - 86'400);
  ASSERT_TRUE(made);
  auto cert = parse(made->certificate_der);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
}

// RFC 6979 appendix A.2.5, curve P-256 with SHA-256.
TEST(DeterministicEcdsa, MatchesRfc6979Vectors) {
  const base::Bytes x = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  struct Case {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto k = internal::rfc6979_nonce_p256_sha256(x, base::as_bytes(c.message));
    ASSERT_TRUE(k);
    EXPECT_EQ(base::hex_upper(*k), c.k);
    auto sig = internal::sign_p256_sha256(x, base::as_bytes(c.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(base::hex_upper(sig->r), c.r);
    EXPECT_EQ(base::hex_upper(sig->s), c.s);
  }
  EXPECT_FALSE(internal::sign_p256_sha256(base::Bytes(32, 0), base::as_bytes("m")));
  EXPECT_FALSE(internal::sign_p256_sha256(base::Bytes(31, 1), base::as_bytes("m")));
}

TEST(DtlsFingerprint, HasTheCanonicalForm) {
  auto made = generate_self_signed_dtls_cert();
  ASSERT_TRUE(made);
  for (const base::Bytes& der : {made->certificate_der, base::Bytes{}}) {
    const std::string text = format_sha256_dtls_fingerprint(der);
    ASSERT_EQ(text.size(), 103u);
    EXPECT_EQ(text.rfind("sha-256 ", 0), 0u);
    EXPECT_EQ(text.substr(8).find_first_not_of("0123456789ABCDEF:"), std::string::npos);
    EXPECT_EQ(canonical_dtls_fingerprint(text), text);
  }
  EXPECT_EQ(format_sha256_dtls_fingerprint({}),
            "sha-256 E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:"
            "95:99:1B:78:52:B8:55");
}

}  // namespace
}  // namespace quillmere::private_link
