#include "src/private_link/store/trusted_peer_record.hpp"

#include "src/private_link/store/internal/json_fields.hpp"

namespace quillmere::private_link {

namespace {

// Assignment order is the declared field order; base::Json sorts the keys itself.
template <class J>
J record_json(const TrustedPeerRecord& r) {
  J out = J::object();
  out["enterprise"] = r.enterprise;
  out["user"] = r.user;
  out["project"] = r.project;
  out["peerDeviceId"] = r.peer_device_id;
  out["peerPublicKey"] = r.peer_public_key;
  out["pairId"] = r.pair_id;
  out["sasCode"] = r.sas_code;
  out["pairedAt"] = r.paired_at;
  out["revoked"] = r.revoked;
  out["revokedAt"] = r.revoked_at ? J(*r.revoked_at) : J(nullptr);
  return out;
}

}  // namespace

base::OrderedJson TrustedPeerRecord::to_ordered_json() const {
  return record_json<base::OrderedJson>(*this);
}

base::Json TrustedPeerRecord::to_json() const {
  return record_json<base::Json>(*this);
}

std::optional<TrustedPeerRecord> TrustedPeerRecord::from_json(const base::OrderedJson& object) {
  using namespace internal;
  if (!object.is_object()) {
    return std::nullopt;
  }
  TrustedPeerRecord r;
  auto enterprise = text_field(object, "enterprise");
  auto user = text_field(object, "user");
  auto project = text_field(object, "project");
  auto device = text_field(object, "peerDeviceId");
  auto key = text_field(object, "peerPublicKey");
  auto pair = text_field(object, "pairId");
  auto sas = text_field(object, "sasCode");
  auto paired_at = u64_field(object, "pairedAt");
  auto revoked = bool_field(object, "revoked");
  if (!enterprise || !user || !project || !device || !key || !pair || !sas || !paired_at ||
      !revoked) {
    return std::nullopt;
  }
  if (const auto* at = field(object, "revokedAt"); at != nullptr && !at->is_null()) {
    r.revoked_at = base::exact_u64(*at);
    if (!r.revoked_at) {
      return std::nullopt;
    }
  }
  r.enterprise = std::move(*enterprise);
  r.user = std::move(*user);
  r.project = std::move(*project);
  r.peer_device_id = std::move(*device);
  r.peer_public_key = std::move(*key);
  r.pair_id = std::move(*pair);
  r.sas_code = std::move(*sas);
  r.paired_at = *paired_at;
  r.revoked = *revoked;
  return r;
}

}  // namespace quillmere::private_link
