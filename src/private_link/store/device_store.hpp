#pragma once
// The device store: per scope this device's Ed25519 identity, and the table of peers the user
// paired with, kept as three JSON items in a vault:
//   "device-identity-v1"    legacy single identity; read for migration, deleted by a full revoke
//   "device-identities-v2"  identities by scope
//   "trusted-peers-v1"      peer records by scope and peer device id
//
// There is no cache: every operation reads the items afresh. Operations block the calling
// thread for the vault; any thread may call. Each operation holds the store lock of its vault's
// lock key, and inside it the vault's storage lock, from its first vault read to its last
// write, so read-modify-writes by stores over the same vault never interleave, in one process
// (the store lock) or across processes (the storage lock: the keychain's lock file).
//
// Error codes: "invalid_scope", "invalid_peer_input", "invalid_public_key", "invalid_sas_code",
// "cannot_pair_self", "identity_key_changed", "peer_revoked", "invalid_device_id",
// "peer_not_paired", "corrupted_identity_store", "corrupted_trust_store",
// "identity_encode_failed", "trust_store_encode_failed", "rng_unavailable", and the vault's own
// codes unchanged (its storage lock's among them). There is no rollback across items: an identity
// written by trust_peer stays written when a later step fails. A corrupted item is never repaired
// or overwritten.
//
//   DeviceStore store(*platform_vault());
//   auto me = store.ensure_identity_for(ScopeKey{"acme", "ann", "roadmap"});
//   auto peer = store.trust_peer(scope, peer_id, peer_key, pair_id, "123-456");

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "src/private_link/store/public_device_identity.hpp"
#include "src/private_link/store/scope_key.hpp"
#include "src/private_link/store/stored_identity.hpp"
#include "src/private_link/store/trust_table.hpp"
#include "src/private_link/store/trusted_peer_record.hpp"
#include "src/private_link/store/vault.hpp"

namespace quillmere::private_link {

inline constexpr std::string_view LEGACY_IDENTITY_ACCOUNT = "device-identity-v1";
inline constexpr std::string_view IDENTITY_MAP_ACCOUNT = "device-identities-v2";
inline constexpr std::string_view TRUST_TABLE_ACCOUNT = "trusted-peers-v1";
inline constexpr std::size_t PAIR_ID_LIMIT_BYTES = 128;

class DeviceStore {
 public:
  // Seconds since the epoch; tests may pass their own clock.
  using Clock = std::function<std::uint64_t()>;

  // Finds (or makes) the store lock of the vault's lock key. Never fails.
  explicit DeviceStore(std::shared_ptr<VaultBackend> vault, Clock clock = {});

  // The scope's identity ("__default__" without a scope), made and written if missing.
  [[nodiscard]] base::Result<PublicDeviceIdentity> ensure_identity_for(
      const std::optional<ScopeKey>& scope);

  // The same identity with its signing key, for signing; also made if missing.
  [[nodiscard]] base::Result<DeviceSigningIdentity> load_signing_key_for(
      const std::optional<ScopeKey>& scope);

  // Records the peer as trusted in the scope, replacing an active record with the same key.
  // Checks in order: "invalid_scope", "invalid_peer_input" (device id, pair id),
  // "invalid_public_key", "invalid_sas_code" (7 bytes, "-" fourth), then under the lock
  // "cannot_pair_self", "identity_key_changed", "peer_revoked".
  [[nodiscard]] base::Result<TrustedPeerRecord> trust_peer(const ScopeKey& scope,
                                                           std::string_view peer_device_id,
                                                           std::string_view peer_public_key,
                                                           std::string_view pair_id,
                                                           std::string_view sas_code);

  // A copy of the active record: "invalid_scope", "invalid_device_id", "peer_not_paired",
  // "identity_key_changed" (expected key differs), "peer_revoked". Writes nothing.
  [[nodiscard]] base::Result<TrustedPeerRecord> get_trusted_peer(
      const ScopeKey& scope, std::string_view peer_device_id,
      std::optional<std::string_view> expected_public_key);

  // Marks the record revoked (again, with a new time, if it was); false when there is none.
  [[nodiscard]] base::Result<bool> revoke_peer(const ScopeKey& scope,
                                               std::string_view peer_device_id);

  // Forgets the scope's identity and all its peer records; without a scope, deletes all three
  // items (the first vault error stops the deletions).
  [[nodiscard]] base::Status revoke_self_for(const std::optional<ScopeKey>& scope);

  // The scope's active peers, ordered by peer device id byte for byte.
  [[nodiscard]] base::Result<std::vector<TrustedPeerRecord>> list_trusted_peers(
      const ScopeKey& scope);

 private:
  // The store lock, then the vault's lock on its storage (released in the reverse order).
  struct Held {
    std::unique_lock<std::mutex> local;
    std::unique_ptr<StorageLock> storage;
  };
  [[nodiscard]] base::Result<Held> hold_lock();

  // These run with the store lock held.
  [[nodiscard]] base::Result<StoredIdentityMap> load_identity_map_unlocked();
  [[nodiscard]] base::Status save_identity_map_unlocked(const StoredIdentityMap& map);
  [[nodiscard]] base::Result<DeviceSigningIdentity> load_or_create_identity_unlocked(
      const std::optional<ScopeKey>& scope);
  [[nodiscard]] base::Result<StoredTrustTable> load_trust_table_unlocked();
  [[nodiscard]] base::Status save_trust_table_unlocked(const StoredTrustTable& table);

  std::shared_ptr<VaultBackend> vault_;
  std::shared_ptr<std::mutex> lock_;  // guards nothing but the right to run an operation
  Clock clock_;
};

}  // namespace quillmere::private_link
