#pragma once
// The trust table item ("trusted-peers-v1"): a version and the peer records by peer map key.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/private_link/store/trusted_peer_record.hpp"

namespace quillmere::private_link {

struct StoredTrustTable {
  // 1 for a new table; not checked on reading and written back as read.
  std::uint8_t version = 1;
  std::unordered_map<std::string, TrustedPeerRecord> peers;
};

// Reads the item: "version" (0..255) and "peers" required, every record complete (see
// TrustedPeerRecord::from_json), unknown keys skipped. Fails with "corrupted_trust_store".
[[nodiscard]] base::Result<StoredTrustTable> parse_trust_table(base::ByteView bytes);

// Compact text, "version" then "peers". Fails with "trust_store_encode_failed".
[[nodiscard]] base::Result<std::string> encode_trust_table(const StoredTrustTable& table);

}  // namespace quillmere::private_link
