#pragma once
// Shared pieces of the device-store tests: peer ids and keys, and raw item access.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "src/private_link/crypto.hpp"
#include "src/private_link/signing_key.hpp"
#include "src/private_link/store/vault.hpp"

namespace quillmere::private_link::testing {

// A valid version-4 UUID text, distinct per n.
inline std::string peer_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The public-key text of a key made from a seed of 32 bytes of n.
inline std::string peer_key(int n) {
  const base::Bytes seed(32, static_cast<std::uint8_t>(n));
  return encode_public_key_b64url(Ed25519SigningKey::from_seed(seed)->public_key_bytes());
}

inline std::optional<std::string> item_text(VaultBackend& vault, std::string_view account) {
  auto item = vault.get(account);
  EXPECT_TRUE(item.has_value());
  if (!item || !*item) {
    return std::nullopt;
  }
  return std::string(base::as_text(**item));
}

inline void put_item(VaultBackend& vault, std::string_view account, std::string_view text) {
  ASSERT_TRUE(vault.set(account, base::as_bytes(text)).has_value());
}

// A stored identity whose seed is 32 bytes of 0x01.
inline constexpr std::string_view LEGACY_DEVICE_ID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline constexpr std::string_view LEGACY_IDENTITY =
    R"({"version":1,"device_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
    R"("seed_b64":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})";

}  // namespace quillmere::private_link::testing
