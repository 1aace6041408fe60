#include "src/private_link/signing_key.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <cassert>
#include <cstdlib>

#include "platform/base/crypto.hpp"
#include "src/private_link/crypto_errors.hpp"

namespace quillmere::private_link {
namespace {

static_assert(crypto_sign_ed25519_SEEDBYTES == ED25519_SEED_BYTES);
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == ED25519_PUBLIC_KEY_BYTES);
static_assert(crypto_sign_ed25519_BYTES == ED25519_SIGNATURE_BYTES);

// sodium_init is thread-safe and idempotent; it only fails when the library cannot start at all,
// in which case no key operation is possible.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::abort();
  }
}

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;

Bn bn_new() {
  return Bn(BN_new());
}

// p = 2^255 − 19, d = −121665/121666 mod p and (p − 1)/2, the exponent of Euler's criterion.
struct CurveConstants {
  Bn p = bn_new();
  Bn d = bn_new();
  Bn half_p_minus_1 = bn_new();

  CurveConstants() {
    BnCtx ctx(BN_CTX_new());
    Bn num = bn_new();
    Bn den = bn_new();
    bool ok = ctx && p && d && half_p_minus_1 && num && den && BN_set_word(p.get(), 1) &&
              BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
              BN_set_word(num.get(), 121665) && BN_sub(num.get(), p.get(), num.get()) &&
              BN_set_word(den.get(), 121666) &&
              BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) &&
              BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()) &&
              BN_sub(half_p_minus_1.get(), p.get(), BN_value_one()) &&
              BN_rshift1(half_p_minus_1.get(), half_p_minus_1.get());
    if (!ok) {
      std::abort();  // out of memory while building three small constants
    }
  }
};

const CurveConstants& curve() {
  static const CurveConstants* constants = new CurveConstants();  // never destroyed
  return *constants;
}

// RFC 8032 §5.1.3 point decoding, reduced to the question whether a point exists: y must be
// below p, x² = (y² − 1)/(d·y² + 1) must be a square mod p (Euler's criterion), and x = 0 must
// not carry the sign bit. d·y² + 1 is never zero because −1/d is not a square mod p.
bool decodes_to_curve_point(const Ed25519PublicKey& encoded) {
  Ed25519PublicKey y_bytes = encoded;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  const CurveConstants& c = curve();
  BnCtx ctx(BN_CTX_new());
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  Bn y2 = bn_new();
  Bn u = bn_new();
  Bn v = bn_new();
  Bn x2 = bn_new();
  if (!ctx || !y || !y2 || !u || !v || !x2) {
    return false;
  }
  if (BN_cmp(y.get(), c.p.get()) >= 0) {
    return false;
  }
  bool ok = BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get());
  if (!ok) {
    return false;
  }
  if (BN_is_zero(u.get())) {
    return !x_sign;  // y = ±1 gives x = 0, which has only the "positive" encoding
  }
  ok = BN_mod_inverse(v.get(), v.get(), c.p.get(), ctx.get()) &&
       BN_mod_mul(x2.get(), u.get(), v.get(), c.p.get(), ctx.get()) &&
       BN_mod_exp(x2.get(), x2.get(), c.half_p_minus_1.get(), c.p.get(), ctx.get());
  return ok && BN_is_one(x2.get());
}

}  // namespace

base::Result<Ed25519VerifyingKey> Ed25519VerifyingKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != ED25519_PUBLIC_KEY_BYTES) {
    return errors::fail(errors::INVALID_PUBLIC_KEY, "not 32 bytes");
  }
  Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!decodes_to_curve_point(key)) {
    return errors::fail(errors::INVALID_PUBLIC_KEY, "not a point of the curve");
  }
  return Ed25519VerifyingKey(key);
}

bool Ed25519VerifyingKey::verify(base::ByteView message, base::ByteView signature) const {
  if (signature.size() != ED25519_SIGNATURE_BYTES) {
    return false;
  }
  ensure_sodium();
  // libsodium's default (non-compat) verification checks S < L and refuses small-order R and A.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             bytes_.data()) == 0;
}

// libsodium's secret key is seed || public key; the seed is its first half.
struct Ed25519SigningKey::Secret {
  std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> secret_key{};
  Ed25519PublicKey public_key{};
};

void Ed25519SigningKey::SecretDeleter::operator()(Secret* secret) const noexcept {
  sodium_memzero(secret->secret_key.data(), secret->secret_key.size());
  delete secret;
}

Ed25519SigningKey::Ed25519SigningKey(std::unique_ptr<Secret, SecretDeleter> secret)
    : secret_(std::move(secret)) {}

base::Result<Ed25519SigningKey> Ed25519SigningKey::from_seed(base::ByteView seed) {
  if (seed.size() != ED25519_SEED_BYTES) {
    return errors::fail(errors::INVALID_SEED, "not 32 bytes");
  }
  ensure_sodium();
  std::unique_ptr<Secret, SecretDeleter> secret(new Secret());
  crypto_sign_ed25519_seed_keypair(secret->public_key.data(), secret->secret_key.data(),
                                   seed.data());
  return Ed25519SigningKey(std::move(secret));
}

base::Result<Ed25519SigningKey> Ed25519SigningKey::generate() {
  std::array<std::uint8_t, ED25519_SEED_BYTES> seed{};
  if (auto drawn = base::secure_random(seed); !drawn) {
    return base::fail(drawn.error());
  }
  auto key = from_seed(seed);
  base::secure_wipe(seed.data(), seed.size());
  return key;
}

const Ed25519PublicKey& Ed25519SigningKey::public_key_bytes() const {
  assert(secret_ && "use of a moved-from signing key");
  return secret_->public_key;
}

Ed25519VerifyingKey Ed25519SigningKey::verifying_key() const {
  return Ed25519VerifyingKey(public_key_bytes());
}

Ed25519Signature Ed25519SigningKey::sign(base::ByteView message) const {
  assert(secret_ && "use of a moved-from signing key");
  ensure_sodium();
  Ed25519Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                               secret_->secret_key.data());
  return signature;
}

base::SecretBytes Ed25519SigningKey::seed() const {
  assert(secret_ && "use of a moved-from signing key");
  const auto& sk = secret_->secret_key;
  return base::SecretBytes(base::Bytes(sk.begin(), sk.begin() + ED25519_SEED_BYTES));
}

}  // namespace quillmere::private_link
