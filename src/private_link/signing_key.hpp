#pragma once
// Ed25519 device keys (RFC 8032): the signing key derived from the stored 32-byte seed, and the
// verifying key of a peer. Signing is deterministic; verification is strict (small-order keys and
// non-canonical signatures are refused).
//
// Every function here is pure and may run on any thread at once; nothing suspends.
//
//   auto key = Ed25519SigningKey::from_seed(seed_from_store);   // or ::generate()
//   if (!key) return base::fail(key.error());
//   Ed25519Signature sig = key->sign(base::as_bytes(text));
//   bool ok = key->verifying_key().verify(base::as_bytes(text), sig);

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::private_link {

inline constexpr std::size_t ED25519_SEED_BYTES = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

using Ed25519PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>;
using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_BYTES>;

// A public key known to decode to a point of the curve. Cheap to copy; not secret.
class Ed25519VerifyingKey {
 public:
  // Accepts exactly 32 bytes that decode as a compressed Edwards point (RFC 8032 §5.1.3: y < p,
  // (y²−1)/(d·y²+1) has a square root, and no sign bit on x = 0). Small-order points do decode
  // and are accepted here; `verify` refuses them. Fails with "invalid_public_key".
  [[nodiscard]] static base::Result<Ed25519VerifyingKey> from_bytes(base::ByteView bytes);

  const Ed25519PublicKey& bytes() const { return bytes_; }

  // True when `signature` (64 bytes) is a valid signature of `message` under this key. Strict:
  // fails for a small-order key or R, a non-canonical S (S >= L) or a signature of another length.
  bool verify(base::ByteView message, base::ByteView signature) const;

  friend bool operator==(const Ed25519VerifyingKey&, const Ed25519VerifyingKey&) = default;

 private:
  friend class Ed25519SigningKey;
  explicit Ed25519VerifyingKey(const Ed25519PublicKey& bytes) : bytes_(bytes) {}
  Ed25519PublicKey bytes_;
};

// The private half of a device identity. Move-only: the seed and the expanded secret live in one
// heap block that is wiped when the key is destroyed; moving hands the block over without copying
// it, so no stray copy of the secret stays behind. A moved-from key must not be used.
class Ed25519SigningKey {
 public:
  // Derives the key pair from the 32-byte seed kept in the device store (RFC 8032 §5.1.5). The
  // caller still owns and wipes its own copy of `seed`. Fails with "invalid_seed" on another
  // length.
  [[nodiscard]] static base::Result<Ed25519SigningKey> from_seed(base::ByteView seed);

  // A new key from the system's secure random source. Fails with "rng_unavailable".
  [[nodiscard]] static base::Result<Ed25519SigningKey> generate();

  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;
  ~Ed25519SigningKey() = default;

  // The 32-byte compressed public key (RFC 8032 §5.1.5).
  const Ed25519PublicKey& public_key_bytes() const;
  Ed25519VerifyingKey verifying_key() const;

  // Deterministic Ed25519 signature of `message` (RFC 8032 §5.1.6). Never fails.
  Ed25519Signature sign(base::ByteView message) const;

  // A copy of the seed for writing to the device store; wiped when the copy is destroyed.
  base::SecretBytes seed() const;

 private:
  struct Secret;
  struct SecretDeleter {
    void operator()(Secret* secret) const noexcept;
  };

  explicit Ed25519SigningKey(std::unique_ptr<Secret, SecretDeleter> secret);
  std::unique_ptr<Secret, SecretDeleter> secret_;
};

}  // namespace quillmere::private_link
