#include "src/private_link/store/stored_identity.hpp"

#include "platform/base/base64.hpp"
#include "platform/base/uuid.hpp"
#include "src/private_link/errors.hpp"
#include "src/private_link/store/internal/json_fields.hpp"

namespace quillmere::private_link {
namespace {

std::optional<StoredIdentity> read_identity(const base::OrderedJson& object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto version = internal::u8_field(object, "version");
  auto device_id = internal::text_field(object, "device_id");
  auto seed = internal::text_field(object, "seed_b64");
  if (!version || !device_id || !seed) {
    if (seed) {
      base::secure_wipe(*seed);
    }
    return std::nullopt;
  }
  StoredIdentity record;
  record.version = *version;
  record.device_id = std::move(*device_id);
  record.seed_b64 = std::move(*seed);
  return record;
}

// Parses the item bytes, then wipes both the bytes and the parsed tree.
template <class Read>
auto parse_wiped(base::Bytes& bytes, Read&& read) {
  auto tree = internal::parse_item_object(bytes);
  base::secure_wipe(bytes);
  decltype(read(*tree)) out{};
  if (tree) {
    out = read(*tree);
    internal::wipe_strings(*tree);
  }
  return out;
}

std::optional<StoredIdentityMap> read_map(const base::OrderedJson& object) {
  auto version = internal::u8_field(object, "version");
  const auto* identities = internal::object_field(object, "identities");
  if (!version || identities == nullptr) {
    return std::nullopt;
  }
  StoredIdentityMap map;
  map.version = *version;
  for (const auto& [key, value] : identities->items()) {
    auto record = read_identity(value);
    if (!record) {
      return std::nullopt;
    }
    map.identities.emplace(key, std::move(*record));
  }
  return map;
}

}  // namespace

StoredIdentity& StoredIdentity::operator=(StoredIdentity&& other) noexcept {
  base::secure_wipe(seed_b64);
  version = other.version;
  device_id = std::move(other.device_id);
  seed_b64 = std::move(other.seed_b64);
  return *this;
}

base::Result<StoredIdentity> parse_stored_identity(base::Bytes bytes) {
  auto record = parse_wiped(bytes, read_identity);
  if (!record) {
    return base::fail(errors::kCorruptedIdentityStore);
  }
  return std::move(*record);
}

base::Result<StoredIdentityMap> parse_identity_map(base::Bytes bytes) {
  auto map = parse_wiped(bytes, read_map);
  if (!map || map->version != IDENTITY_MAP_VERSION) {
    return base::fail(errors::kCorruptedIdentityStore);
  }
  return std::move(*map);
}

base::Result<std::string> encode_identity_map(const StoredIdentityMap& map) {
  base::OrderedJson tree = base::OrderedJson::object();
  tree["version"] = map.version;
  base::OrderedJson& identities = tree["identities"] = base::OrderedJson::object();
  for (const auto& [key, record] : map.identities) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["version"] = record.version;
    entry["device_id"] = record.device_id;
    entry["seed_b64"] = record.seed_b64;
    identities[key] = std::move(entry);
  }
  auto text = internal::encode_item(tree, errors::kIdentityEncodeFailed);
  internal::wipe_strings(tree);
  return text;
}

base::Result<DeviceSigningIdentity> decode_stored_identity(const StoredIdentity& record) {
  if (record.version != STORED_IDENTITY_VERSION || !base::is_valid_uuid_v4(record.device_id)) {
    return base::fail(errors::kCorruptedIdentityStore);
  }
  auto decoded = base::base64_decode(record.seed_b64);
  if (!decoded) {
    return base::fail(errors::kCorruptedIdentityStore);
  }
  const base::SecretBytes seed(std::move(*decoded));
  if (seed.size() != ED25519_SEED_BYTES) {
    return base::fail(errors::kCorruptedIdentityStore);
  }
  auto key = Ed25519SigningKey::from_seed(seed.view());
  if (!key) {
    return base::fail(errors::kCorruptedIdentityStore);
  }
  return DeviceSigningIdentity{record.device_id, std::move(*key)};
}

}  // namespace quillmere::private_link
