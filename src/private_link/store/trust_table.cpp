#include "src/private_link/store/trust_table.hpp"

#include "src/private_link/errors.hpp"
#include "src/private_link/store/internal/json_fields.hpp"

namespace quillmere::private_link {

base::Result<StoredTrustTable> parse_trust_table(base::ByteView bytes) {
  auto tree = internal::parse_item_object(bytes);
  if (!tree) {
    return base::fail(errors::kCorruptedTrustStore);
  }
  auto version = internal::u8_field(*tree, "version");
  const auto* peers = internal::object_field(*tree, "peers");
  if (!version || peers == nullptr) {
    return base::fail(errors::kCorruptedTrustStore);
  }
  StoredTrustTable table;
  table.version = *version;
  for (const auto& [key, value] : peers->items()) {
    auto record = TrustedPeerRecord::from_json(value);
    if (!record) {
      return base::fail(errors::kCorruptedTrustStore);
    }
    table.peers.emplace(key, std::move(*record));
  }
  return table;
}

base::Result<std::string> encode_trust_table(const StoredTrustTable& table) {
  base::OrderedJson tree = base::OrderedJson::object();
  tree["version"] = table.version;
  base::OrderedJson& peers = tree["peers"] = base::OrderedJson::object();
  for (const auto& [key, record] : table.peers) {
    peers[key] = record.to_ordered_json();
  }
  return internal::encode_item(tree, errors::kTrustStoreEncodeFailed);
}

}  // namespace quillmere::private_link
