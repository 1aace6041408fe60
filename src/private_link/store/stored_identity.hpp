#pragma once
// The identity items: one stored identity (the legacy item "device-identity-v1" holds exactly
// one) and the map of identities by scope ("device-identities-v2"). Both hold seeds, so their
// texts are wiped when released and are never copied.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/private_link/signing_key.hpp"

namespace quillmere::private_link {

inline constexpr std::uint8_t STORED_IDENTITY_VERSION = 1;
inline constexpr std::uint8_t IDENTITY_MAP_VERSION = 2;

struct StoredIdentity {
  std::uint8_t version = STORED_IDENTITY_VERSION;
  std::string device_id;  // lower-case hyphenated version-4 UUID
  std::string seed_b64;   // the 32-byte seed, standard padded base64: a secret

  StoredIdentity() = default;
  StoredIdentity(StoredIdentity&&) noexcept = default;
  StoredIdentity& operator=(StoredIdentity&& other) noexcept;
  StoredIdentity(const StoredIdentity&) = delete;
  StoredIdentity& operator=(const StoredIdentity&) = delete;
  ~StoredIdentity() { base::secure_wipe(seed_b64); }
};

struct StoredIdentityMap {
  std::uint8_t version = IDENTITY_MAP_VERSION;
  // Identity map key (or "__default__") to identity.
  std::unordered_map<std::string, StoredIdentity> identities;
};

// A device identity ready for use.
struct DeviceSigningIdentity {
  std::string device_id;
  Ed25519SigningKey signing_key;
};

// Reads a stored identity item: "version" (0..255), "device_id" and "seed_b64" required, unknown
// keys skipped. Values are not checked here (see decode_stored_identity). The bytes are wiped.
// Fails with "corrupted_identity_store".
[[nodiscard]] base::Result<StoredIdentity> parse_stored_identity(base::Bytes bytes);

// Reads the identity map item; fails with "corrupted_identity_store" when it cannot be parsed
// or its version is not 2. Entries are typed but not checked. The bytes are wiped.
[[nodiscard]] base::Result<StoredIdentityMap> parse_identity_map(base::Bytes bytes);

// The compact item text, "version" then "identities", each identity "version", "device_id",
// "seed_b64". Fails with "identity_encode_failed". The caller wipes the result.
[[nodiscard]] base::Result<std::string> encode_identity_map(const StoredIdentityMap& map);

// Checks a stored identity (version 1, a version-4 UUID, a canonical padded base64 seed of 32
// bytes) and makes its signing key; the decoded seed is wiped. Fails with
// "corrupted_identity_store".
[[nodiscard]] base::Result<DeviceSigningIdentity> decode_stored_identity(
    const StoredIdentity& record);

}  // namespace quillmere::private_link
