#include "src/private_link/webrtc_crypto/internal/deterministic_ecdsa.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <optional>

#include "platform/base/crypto.hpp"
#include "src/private_link/webrtc_crypto/errors.hpp"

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
  return base::fail(errors::kDtlsCertSignFailed, what);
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

namespace {

// The curve, the key and the reduced digest of one signing operation.
class Signer {
 public:
  // Fails when OpenSSL cannot allocate or x is not in [1, n-1].
  base::Status setup(base::ByteView x, base::ByteView message) {
    group_.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    point_.reset(group_ ? EC_POINT_new(group_.get()) : nullptr);
    if (x.size() != 32 || !group_ || !point_ || !ctx_ || !n_ || !e_ || !r_ || !d_ || !k_ ||
        !kinv_ || !s_ || !tmp_ || !n_minus_2_ ||
        EC_GROUP_get_order(group_.get(), n_.get(), ctx_.get()) != 1 ||
        !BN_bin2bn(x.data(), 32, d_.get()) || !BN_copy(n_minus_2_.get(), n_.get()) ||
        BN_sub_word(n_minus_2_.get(), 2) != 1) {
      return fail_sign("bignum setup");
    }
    if (BN_is_zero(d_.get()) || BN_cmp(d_.get(), n_.get()) >= 0) {
      return fail_sign("scalar out of range");
    }
    // h1 = SHA-256(m); e = bits2int(h1) as qlen = hlen; bits2octets(h1) = int2octets(e mod n).
    const base::Sha256Digest h1 = base::sha256(message);
    if (!BN_bin2bn(h1.data(), 32, e_.get()) ||
        BN_nnmod(tmp_.get(), e_.get(), n_.get(), ctx_.get()) != 1 ||
        BN_bn2binpad(tmp_.get(), h1_octets_.data(), 32) != 32) {
      return fail_sign("digest");
    }
    return {};
  }

  [[nodiscard]] base::ByteView h1_octets() const { return h1_octets_; }

  // Signs with candidate nonce t (RFC 6979 §3.2 step h.3): nullopt when t is out of range or
  // gives r = 0 or s = 0, so that the next candidate must be drawn.
  base::Result<std::optional<EcdsaSignature>> try_nonce(base::ByteView t) {
    if (!BN_bin2bn(t.data(), 32, k_.get())) {
      return fail_sign("nonce");
    }
    if (BN_is_zero(k_.get()) || BN_cmp(k_.get(), n_.get()) >= 0) {
      return std::nullopt;
    }
    // r = (k·G).x mod n; s = k^-1 (e + r·d) mod n, with k^-1 = k^(n-2) (Fermat, constant time).
    if (EC_POINT_mul(group_.get(), point_.get(), k_.get(), nullptr, nullptr, ctx_.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group_.get(), point_.get(), tmp_.get(), nullptr,
                                        ctx_.get()) != 1 ||
        BN_nnmod(r_.get(), tmp_.get(), n_.get(), ctx_.get()) != 1 ||
        BN_mod_exp_mont_consttime(kinv_.get(), k_.get(), n_minus_2_.get(), n_.get(), ctx_.get(),
                                  nullptr) != 1 ||
        BN_mod_mul(tmp_.get(), r_.get(), d_.get(), n_.get(), ctx_.get()) != 1 ||
        BN_mod_add(tmp_.get(), tmp_.get(), e_.get(), n_.get(), ctx_.get()) != 1 ||
        BN_mod_mul(s_.get(), kinv_.get(), tmp_.get(), n_.get(), ctx_.get()) != 1) {
      return fail_sign("signature arithmetic");
    }
    if (BN_is_zero(r_.get()) || BN_is_zero(s_.get())) {
      return std::nullopt;
    }
    EcdsaSignature sig{};
    if (BN_bn2binpad(r_.get(), sig.r.data(), 32) != 32 ||
        BN_bn2binpad(s_.get(), sig.s.data(), 32) != 32) {
      return fail_sign("encoding");
    }
    return sig;
  }

 private:
  std::unique_ptr<EC_GROUP, GroupDeleter> group_;
  std::unique_ptr<EC_POINT, PointDeleter> point_;
  std::unique_ptr<BN_CTX, CtxDeleter> ctx_{BN_CTX_secure_new()};
  Bn n_{BN_new()}, e_{BN_new()}, r_{BN_new()}, n_minus_2_{BN_new()};
  Bn d_ = secret_bn(), k_ = secret_bn(), kinv_ = secret_bn(), s_ = secret_bn(), tmp_ = secret_bn();
  std::array<std::uint8_t, 32> h1_octets_{};
};

}  // namespace

base::Result<EcdsaSignature> sign_p256_sha256(base::ByteView x, base::ByteView message) {
  Signer signer;
  if (auto ok = signer.setup(x, message); !ok) {
    return base::fail(ok.error());
  }
  NonceState st;
  init_nonce(st, x, signer.h1_octets());
  // A candidate is rejected with probability about 2^-32; 64 draws never run out in practice.
  for (int attempt = 0; attempt < 64; ++attempt) {
    st.v = hmac(st.k, {st.v});  // step h.2: T = V = HMAC_K(V), one block is qlen bits
    auto sig = signer.try_nonce(st.v);
    if (!sig) {
      return base::fail(sig.error());
    }
    if (sig->has_value()) {
      return **sig;
    }
    const std::uint8_t zero = 0x00;  // step h.3: K = HMAC_K(V || 0x00), V = HMAC_K(V)
    st.k = hmac(st.k, {st.v, {&zero, 1}});
    st.v = hmac(st.k, {st.v});
  }
  return fail_sign("no usable nonce");
}

base::Result<std::array<std::uint8_t, 32>> rfc6979_nonce_p256_sha256(base::ByteView x,
                                                                     base::ByteView message) {
  Signer signer;
  if (auto ok = signer.setup(x, message); !ok) {
    return base::fail(ok.error());
  }
  NonceState st;
  init_nonce(st, x, signer.h1_octets());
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
    return base::fail(errors::kDtlsCertSignFailed, "signature value");
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(value, &der);
  ECDSA_SIG_free(value);
  if (len <= 0) {
    return base::fail(errors::kDtlsCertSignFailed, "signature DER");
  }
  base::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace quillmere::private_link::internal
