/*
 * Keeps a device's signing identity per scope and decides which peers count as trusted, working
 * directly on the vault's items. A public operation takes both locks through hold_lock, loads the
 * identity map or the trust table, changes the copy in memory and writes the whole item back.
 * Helpers ending in _unlocked take no lock themselves and depend on the caller keeping its Held
 * value alive. A failed load ends the operation before that item is written, so unreadable data is
 * not replaced by an empty map or table.
 */
#include "src/private_link/store/device_store.hpp"

#include <algorithm>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/utf8.hpp"
#include "platform/base/uuid.hpp"
#include "src/private_link/crypto.hpp"
#include "src/private_link/crypto_errors.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/store/store_locks.hpp"
#include "src/private_link/webrtc_crypto/errors.hpp"

namespace quillmere::private_link {
namespace {

constexpr std::size_t SAS_CODE_BYTES = 7;

// A scope maps to its own key and no scope to the default key, so both kinds of identity live side
// by side in one map.
std::string identity_key(const std::optional<ScopeKey>& scope) {
  return scope ? scope->identity_map_key() : std::string(DEFAULT_IDENTITY_KEY);
}

// The argument checks of the calls that look a peer up.
base::Status check_peer_lookup(const ScopeKey& scope, std::string_view peer_device_id) {
  if (auto valid = scope.validate(); !valid) {
    return valid;
  }
  // The peer id becomes part of the table key, so a malformed one is refused here and does not
  // surface as a peer that was not found.
  if (!base::is_valid_uuid_v4(peer_device_id)) {
    return base::fail(errors::INVALID_DEVICE_ID);
  }
  return {};
}

// Checks the shape only: "123-456" passes with 7 bytes and '-' at index 3, while "1234-56" fails
// because index 3 holds '4'. The size test comes first, which keeps code[3] within bounds.
bool well_formed_sas(std::string_view code) {
  return code.size() == SAS_CODE_BYTES && code[3] == '-';
}

// A new identity: a random device id and seed; the working copy of the seed is wiped.
base::Result<std::pair<StoredIdentity, DeviceSigningIdentity>> create_identity() {
  auto device_id = base::generate_uuid_v4();
  if (!device_id) {
    return base::fail(errors::kRngUnavailable);
  }
  base::SecretBytes seed{base::Bytes(ED25519_SEED_BYTES)};
  if (!base::secure_random(std::span<std::uint8_t>(seed.data(), seed.size()))) {
    return base::fail(errors::kRngUnavailable);
  }
  // The key is derived from the same seed that is stored below, so decoding the record later
  // yields the same key pair.
  auto key = Ed25519SigningKey::from_seed(seed.view());
  if (!key) {
    return base::fail(key.error());
  }
  StoredIdentity record;
  record.version = STORED_IDENTITY_VERSION;
  record.device_id = *device_id;
  record.seed_b64 = base::base64_encode(seed.view());
  // The two halves go separate ways: the record into the identity map, the usable key to the
  // caller once the map is saved.
  return std::pair{std::move(record), DeviceSigningIdentity{*device_id, std::move(*key)}};
}

}  // namespace

// The initialisers depend on the declaration order of the members: vault_ comes first, so lock_
// can read the lock key through it after the parameter has been moved from. An empty clock falls
// back to now_unix_sec.
DeviceStore::DeviceStore(std::shared_ptr<VaultBackend> vault, Clock clock)
    : vault_(std::move(vault)),
      lock_(store_lock_for(vault_->lock_key())),
      clock_(clock ? std::move(clock) : Clock(now_unix_sec)) {}

// Takes the in-process mutex first and the vault's storage lock second. The mutex is not
// recursive, so code that holds the result must call the _unlocked helpers, not another public
// operation, which would block on itself. If the storage lock fails, the local Held is destroyed
// on return and the mutex is released with it.
base::Result<DeviceStore::Held> DeviceStore::hold_lock() {
  Held held{std::unique_lock(*lock_), nullptr};
  auto storage = vault_->lock_storage();
  if (!storage) {
    return base::fail(storage.error());
  }
  held.storage = std::move(*storage);
  return held;
}

// Reads the identity map, or builds one in memory from the legacy item when there is no map yet.
// Nothing is written here: the migrated entry reaches the vault with the next save. For example,
// with only a legacy item, asking for the default identity writes nothing, while creating one for
// a new scope saves both entries, and from then on the map alone is read.
base::Result<StoredIdentityMap> DeviceStore::load_identity_map_unlocked() {
  auto item = vault_->get(IDENTITY_MAP_ACCOUNT);
  if (!item) {
    return base::fail(item.error());
  }
  if (*item) {
    // The legacy item is not consulted once the map exists.
    return parse_identity_map(std::move(**item));
  }
  StoredIdentityMap map;
  auto legacy = vault_->get(LEGACY_IDENTITY_ACCOUNT);
  if (!legacy) {
    return base::fail(legacy.error());
  }
  if (*legacy) {
    auto record = parse_stored_identity(std::move(**legacy));
    // The decoded result is thrown away; decoding serves as a check that the legacy record is
    // usable before it enters the map under the default key.
    if (!record || !decode_stored_identity(*record)) {
      return base::fail(errors::kCorruptedIdentityStore);
    }
    map.identities.emplace(std::string(DEFAULT_IDENTITY_KEY), std::move(*record));
  }
  return map;
}

base::Status DeviceStore::save_identity_map_unlocked(const StoredIdentityMap& map) {
  auto text = encode_identity_map(map);
  if (!text) {
    return base::fail(text.error());
  }
  // The status is kept in a variable so that the text, which contains the seeds, is wiped whether
  // or not the write succeeded.
  auto status = vault_->set(IDENTITY_MAP_ACCOUNT, base::as_bytes(*text));
  base::secure_wipe(*text);
  return status;
}

// Returns the stored identity when the scope has one, without writing; otherwise it creates one
// and saves the whole map. An entry that fails to decode is returned as an error and does not lead
// to a new identity.
base::Result<DeviceSigningIdentity> DeviceStore::load_or_create_identity_unlocked(
    const std::optional<ScopeKey>& scope) {
  if (scope) {
    if (auto valid = scope->validate(); !valid) {
      return base::fail(valid.error());
    }
  }
  const std::string key = identity_key(scope);
  auto map = load_identity_map_unlocked();
  if (!map) {
    return base::fail(map.error());
  }
  if (auto found = map->identities.find(key); found != map->identities.end()) {
    return decode_stored_identity(found->second);
  }
  auto created = create_identity();
  if (!created) {
    return base::fail(created.error());
  }
  map->identities.insert_or_assign(key, std::move(created->first));
  map->version = IDENTITY_MAP_VERSION;
  // The new identity is handed out only after it is stored. Otherwise a caller could announce a
  // device id that the next call would not find.
  if (auto saved = save_identity_map_unlocked(*map); !saved) {
    return base::fail(saved.error());
  }
  return std::move(created->second);
}

base::Result<StoredTrustTable> DeviceStore::load_trust_table_unlocked() {
  auto item = vault_->get(TRUST_TABLE_ACCOUNT);
  if (!item) {
    return base::fail(item.error());
  }
  // A missing item means that nobody has been paired yet and gives an empty table. A vault error
  // is kept apart from this case, because treating it as empty would let the next save drop the
  // existing records.
  if (!*item) {
    return StoredTrustTable{};
  }
  return parse_trust_table(**item);
}

base::Status DeviceStore::save_trust_table_unlocked(const StoredTrustTable& table) {
  auto text = encode_trust_table(table);
  if (!text) {
    return base::fail(text.error());
  }
  return vault_->set(TRUST_TABLE_ACCOUNT, base::as_bytes(*text));
}

base::Result<PublicDeviceIdentity> DeviceStore::ensure_identity_for(
    const std::optional<ScopeKey>& scope) {
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  auto identity = load_or_create_identity_unlocked(scope);
  if (!identity) {
    return base::fail(identity.error());
  }
  // Only the public half leaves this call; the signing key goes away with the local identity.
  return PublicDeviceIdentity{identity->device_id,
                              encode_public_key_b64url(identity->signing_key.public_key_bytes()),
                              std::string(vault_->backend_name())};
}

base::Result<DeviceSigningIdentity> DeviceStore::load_signing_key_for(
    const std::optional<ScopeKey>& scope) {
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  return load_or_create_identity_unlocked(scope);
}

// Checks all arguments before taking the locks, so bad input causes no vault access. It then needs
// this device's own identity, which may be created on the way, to refuse pairing with itself.
base::Result<TrustedPeerRecord> DeviceStore::trust_peer(const ScopeKey& scope,
                                                        std::string_view peer_device_id,
                                                        std::string_view peer_public_key,
                                                        std::string_view pair_id,
                                                        std::string_view sas_code) {
  if (auto valid = scope.validate(); !valid) {
    return base::fail(valid.error());
  }
  if (!base::is_valid_uuid_v4(peer_device_id) ||
      !base::no_control_chars(pair_id, PAIR_ID_LIMIT_BYTES)) {
    return base::fail(errors::kInvalidPeerInput);
  }
  // Decoding only proves that the text is a usable key. The record keeps the text as given, and
  // later comparisons are made on that text.
  if (auto key = decode_public_key_b64url(peer_public_key); !key) {
    return base::fail(key.error());
  }
  if (!well_formed_sas(sas_code)) {
    return base::fail(errors::kInvalidSasCode);
  }
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  auto self = load_or_create_identity_unlocked(scope);
  if (!self) {
    return base::fail(self.error());
  }
  if (self->device_id == peer_device_id) {
    return base::fail(errors::kCannotPairSelf);
  }
  auto table = load_trust_table_unlocked();
  if (!table) {
    return base::fail(table.error());
  }
  const std::string key = scope.peer_map_key(peer_device_id);
  // An existing record limits what may replace it. A different key is refused even if the record
  // is revoked, and the same key is refused once revoked. Only an active record with the same key
  // passes, and it gets a new pair id, code and time.
  if (auto found = table->peers.find(key); found != table->peers.end()) {
    if (found->second.peer_public_key != peer_public_key) {
      return base::fail(errors::kIdentityKeyChanged);
    }
    if (found->second.revoked) {
      return base::fail(errors::kPeerRevoked);
    }
  }
  TrustedPeerRecord record{scope.enterprise,
                           scope.user,
                           scope.project,
                           std::string(peer_device_id),
                           std::string(peer_public_key),
                           std::string(pair_id),
                           std::string(sas_code),
                           clock_(),
                           false,
                           std::nullopt};
  table->peers.insert_or_assign(key, record);
  if (auto saved = save_trust_table_unlocked(*table); !saved) {
    return base::fail(saved.error());
  }
  return record;
}

base::Result<TrustedPeerRecord> DeviceStore::get_trusted_peer(
    const ScopeKey& scope, std::string_view peer_device_id,
    std::optional<std::string_view> expected_public_key) {
  if (auto valid = check_peer_lookup(scope, peer_device_id); !valid) {
    return base::fail(valid.error());
  }
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  auto table = load_trust_table_unlocked();
  if (!table) {
    return base::fail(table.error());
  }
  const auto found = table->peers.find(scope.peer_map_key(peer_device_id));
  if (found == table->peers.end()) {
    return base::fail(errors::kPeerNotPaired);
  }
  // The key is compared before the revoked flag, so a revoked peer presenting another key is
  // reported as a changed key. Without an expected key the comparison is skipped.
  if (expected_public_key && *expected_public_key != found->second.peer_public_key) {
    return base::fail(errors::kIdentityKeyChanged);
  }
  if (found->second.revoked) {
    return base::fail(errors::kPeerRevoked);
  }
  return found->second;
}

base::Result<bool> DeviceStore::revoke_peer(const ScopeKey& scope,
                                            std::string_view peer_device_id) {
  if (auto valid = check_peer_lookup(scope, peer_device_id); !valid) {
    return base::fail(valid.error());
  }
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  auto table = load_trust_table_unlocked();
  if (!table) {
    return base::fail(table.error());
  }
  const auto found = table->peers.find(scope.peer_map_key(peer_device_id));
  if (found == table->peers.end()) {
    return false;
  }
  // The record is flagged and stays in the table. That is what lets trust_peer refuse this peer
  // later; erasing it would allow the peer to be paired again as if new.
  found->second.revoked = true;
  found->second.revoked_at = clock_();
  if (auto saved = save_trust_table_unlocked(*table); !saved) {
    return base::fail(saved.error());
  }
  return true;
}

base::Status DeviceStore::revoke_self_for(const std::optional<ScopeKey>& scope) {
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  if (!scope) {
    // The legacy item goes first. If the map were removed first and the next removal failed,
    // load_identity_map_unlocked would fall back to the legacy item and bring the old default
    // identity back.
    for (std::string_view account :
         {LEGACY_IDENTITY_ACCOUNT, IDENTITY_MAP_ACCOUNT, TRUST_TABLE_ACCOUNT}) {
      if (auto removed = vault_->remove(account); !removed) {
        return removed;
      }
    }
    return {};
  }
  if (auto valid = scope->validate(); !valid) {
    return valid;
  }
  auto map = load_identity_map_unlocked();
  if (!map) {
    return base::fail(map.error());
  }
  map->identities.erase(scope->identity_map_key());
  // The identity is written out before the trust table is even read. If a later step fails, the
  // identity is gone but the peer records remain; calling again is possible, since erasing an
  // absent identity does nothing.
  if (auto saved = save_identity_map_unlocked(*map); !saved) {
    return saved;
  }
  auto table = load_trust_table_unlocked();
  if (!table) {
    return base::fail(table.error());
  }
  // Revoked records of the scope are removed too, so a peer refused earlier can be paired again
  // under the scope's next identity.
  std::erase_if(table->peers, [&](const auto& entry) {
    const TrustedPeerRecord& r = entry.second;
    return scope->matches(r.enterprise, r.user, r.project);
  });
  return save_trust_table_unlocked(*table);
}

base::Result<std::vector<TrustedPeerRecord>> DeviceStore::list_trusted_peers(
    const ScopeKey& scope) {
  if (auto valid = scope.validate(); !valid) {
    return base::fail(valid.error());
  }
  auto held = hold_lock();
  if (!held) {
    return base::fail(held.error());
  }
  auto table = load_trust_table_unlocked();
  if (!table) {
    return base::fail(table.error());
  }
  std::vector<TrustedPeerRecord> peers;
  // Scope membership is decided from the fields stored in each record, not by taking the map key
  // apart.
  for (const auto& [key, record] : table->peers) {
    if (!record.revoked && scope.matches(record.enterprise, record.user, record.project)) {
      peers.push_back(record);
    }
  }
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
    return a.peer_device_id < b.peer_device_id;
  });
  return peers;
}

}  // namespace quillmere::private_link
