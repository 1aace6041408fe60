#include "src/private_link/webrtc_crypto/internal/deterministic_ecdsa.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "platform/base/crypto.hpp"

namespace quillmere::private_link::internal {
namespace {

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn secret_bn() {
  Bn b(BN_secure_new());
  if (b) {
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  }
  return b;
}

// HMAC_K over the concatenation of the pieces, in a scratch buffer that is wiped afterwards.
base::Sha256Digest hmac(base::ByteView key, std::initializer_list<base::ByteView> pieces) {
  base::Bytes data;
  for (auto p : pieces) {
    data.insert(data.end(), p.begin(), p.end());
  }
  const auto out = base::hmac_sha256(key, data);
  base::secure_wipe(data);
  return out;
}

// RFC 6979 §3.2 state: V and K, advanced by the caller.
struct NonceState {
  base::Sha256Digest v;
  base::Sha256Digest k;
  ~NonceState() {
    base::secure_wipe(v.data(), v.size());
    base::secure_wipe(k.data(), k.size());
  }
};

tl::unexpected<base::Error> fail_sign(const char* what) {
  return base::fail("dtls_cert_sign_failed", what);
}

// Steps b..f of RFC 6979 §3.2 for qlen = hlen = 256; h1 is already reduced mod n.
void init_nonce(NonceState& st, base::ByteView x, base::ByteView h1) {
  st.v.fill(0x01);
  st.k.fill(0x00);
  const std::uint8_t zero = 0x00;
  const std::uint8_t one = 0x01;
  st.k = hmac(st.k, {st.v, {&zero, 1}, x, h1});
  st.v = hmac(st.k, {st.v});
  st.k = hmac(st.k, {st.v, {&one, 1}, x, h1});
  st.v = hmac(st.k, {st.v});
}

}  // namespace

base::Result<EcdsaSignature> sign_p256_sha256(base::ByteView x, base::ByteView message) {
  if (x.size() != 32) {
    return fail_sign("scalar must be 32 bytes");
  }
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_secure_new());
  Bn n(BN_new()), e(BN_new()), r(BN_new()), d = secret_bn(), k = secret_bn(), kinv = secret_bn(),
                                            s = secret_bn(), tmp = secret_bn(), n_minus_2(BN_new());
  std::unique_ptr<EC_POINT, PointDeleter> point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!group || !ctx || !n || !e || !r || !d || !k || !kinv || !s || !tmp || !n_minus_2 || !point ||
      EC_GROUP_get_order(group.get(), n.get(), ctx.get()) != 1 ||
      !BN_bin2bn(x.data(), 32, d.get())) {
    return fail_sign("bignum setup");
  }
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0) {
    return fail_sign("scalar out of range");
  }
  // h1 = SHA-256(m); e = bits2int(h1) (qlen = hlen); bits2octets(h1) = int2octets(e mod n).
  const base::Sha256Digest h1 = base::sha256(message);
  std::array<std::uint8_t, 32> h1_octets{};
  if (!BN_bin2bn(h1.data(), 32, e.get()) || BN_nnmod(tmp.get(), e.get(), n.get(), ctx.get()) != 1 ||
      BN_bn2binpad(tmp.get(), h1_octets.data(), 32) != 32 || !BN_copy(n_minus_2.get(), n.get()) ||
      BN_sub_word(n_minus_2.get(), 2) != 1) {
    return fail_sign("digest");
  }
  NonceState st;
  init_nonce(st, x, h1_octets);
  EcdsaSignature sig{};
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Step h: T = V = HMAC_K(V); one block is qlen bits.
    st.v = hmac(st.k, {st.v});
    if (!BN_bin2bn(st.v.data(), 32, k.get())) {
      return fail_sign("nonce");
    }
    const bool k_ok = !BN_is_zero(k.get()) && BN_cmp(k.get(), n.get()) < 0;
    bool done = false;
    if (k_ok) {
      // r = (k·G).x mod n; s = k^-1 (e + r·d) mod n, with k^-1 = k^(n-2) (Fermat, constant time).
      if (EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(group.get(), point.get(), tmp.get(), nullptr,
                                          ctx.get()) != 1 ||
          BN_nnmod(r.get(), tmp.get(), n.get(), ctx.get()) != 1 ||
          BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), n.get(), ctx.get(),
                                    nullptr) != 1 ||
          BN_mod_mul(tmp.get(), r.get(), d.get(), n.get(), ctx.get()) != 1 ||
          BN_mod_add(tmp.get(), tmp.get(), e.get(), n.get(), ctx.get()) != 1 ||
          BN_mod_mul(s.get(), kinv.get(), tmp.get(), n.get(), ctx.get()) != 1) {
        return fail_sign("signature arithmetic");
      }
      done = !BN_is_zero(r.get()) && !BN_is_zero(s.get());
    }
    if (done) {
      if (BN_bn2binpad(r.get(), sig.r.data(), 32) != 32 ||
          BN_bn2binpad(s.get(), sig.s.data(), 32) != 32) {
        return fail_sign("encoding");
      }
      return sig;
    }
    // Step h.3: K = HMAC_K(V || 0x00), V = HMAC_K(V).
    const std::uint8_t zero = 0x00;
    st.k = hmac(st.k, {st.v, {&zero, 1}});
    st.v = hmac(st.k, {st.v});
  }
  return fail_sign("no usable nonce");
}

base::Result<std::array<std::uint8_t, 32>> rfc6979_nonce_p256_sha256(base::ByteView x,
                                                                     base::ByteView message) {
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Bn n(BN_new()), e(BN_new());
  const base::Sha256Digest h1 = base::sha256(message);
  std::array<std::uint8_t, 32> h1_octets{};
  if (x.size() != 32 || !group || !ctx || !n || !e ||
      EC_GROUP_get_order(group.get(), n.get(), ctx.get()) != 1 ||
      !BN_bin2bn(h1.data(), 32, e.get()) || BN_nnmod(e.get(), e.get(), n.get(), ctx.get()) != 1 ||
      BN_bn2binpad(e.get(), h1_octets.data(), 32) != 32) {
    return fail_sign("nonce setup");
  }
  NonceState st;
  init_nonce(st, x, h1_octets);
  st.v = hmac(st.k, {st.v});
  return st.v;
}

base::Result<base::Bytes> ecdsa_signature_der(const EcdsaSignature& sig) {
  ECDSA_SIG* value = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(sig.r.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(sig.s.data(), 32, nullptr);
  if (value == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(value, r, s) != 1) {
    ECDSA_SIG_free(value);
    BN_free(r);
    BN_free(s);
    return base::fail("dtls_cert_sign_failed", "signature value");
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(value, &der);
  ECDSA_SIG_free(value);
  if (len <= 0) {
    return base::fail("dtls_cert_sign_failed", "signature DER");
  }
  base::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace quillmere::private_link::internal
