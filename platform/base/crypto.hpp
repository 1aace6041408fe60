#pragma once
// Digests, MACs and the secure random source, on OpenSSL 3. Any thread may call these.

#include <array>
#include <cstdint>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(ByteView data);
Sha1Digest sha1(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha1Digest hmac_sha1(ByteView key, ByteView data);

// Incremental SHA-256 for data that arrives in pieces (downloads, archives).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

// Fills `out` from the operating system's CSPRNG; fails with "rng_unavailable".
[[nodiscard]] Status secure_random(std::span<std::uint8_t> out);

}  // namespace base
