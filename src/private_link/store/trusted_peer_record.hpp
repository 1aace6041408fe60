#pragma once
// A paired peer device, as kept in the trust table and as the trust calls return it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/json.hpp"

namespace quillmere::private_link {

struct TrustedPeerRecord {
  std::string enterprise;
  std::string user;
  std::string project;
  std::string peer_device_id;   // as passed in when trusted
  std::string peer_public_key;  // as passed in: 43 characters of unpadded base64url
  std::string pair_id;
  std::string sas_code;         // the 7-character code the user confirmed
  std::uint64_t paired_at = 0;  // seconds since the epoch of the latest trust
  bool revoked = false;
  std::optional<std::uint64_t> revoked_at;  // latest revocation; written as null while none

  // The record's fields in declared order; "revokedAt" is always written.
  base::OrderedJson to_ordered_json() const;
  // The same fields with keys in byte order, for JavaScript.
  base::Json to_json() const;
  // Reads a stored record: every field required except "revokedAt" (absent reads as null),
  // unknown keys skipped, types and ranges exact. Nothing when the object does not qualify.
  static std::optional<TrustedPeerRecord> from_json(const base::OrderedJson& object);

  friend bool operator==(const TrustedPeerRecord&, const TrustedPeerRecord&) = default;
};

}  // namespace quillmere::private_link
