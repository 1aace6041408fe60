#include "src/private_link/native/request_records.hpp"

#include <array>

#include "src/private_link/errors.hpp"

namespace quillmere::private_link::native {
namespace {

bool has_kind(const base::Json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      return value.is_string();
    case FieldKind::unsigned_integer:
      return base::exact_u64(value).has_value();
  }
  return false;
}

// Null counts as not given; a given value must have the field's kind.
bool accept(const FieldSpec& field, const base::Json* value, const base::Json*& out) {
  if (value == nullptr || value->is_null()) {
    out = nullptr;
    return !field.required;
  }
  out = value;
  return has_kind(*value, field.kind);
}

std::string text(const base::Json* value) {
  return value->get<std::string>();
}

std::optional<std::string> optional_text(const base::Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

ScopeKey scope_at(const std::vector<const base::Json*>& v, std::size_t first) {
  return ScopeKey{text(v[first]), text(v[first + 1]), text(v[first + 2])};
}

constexpr std::array<FieldSpec, 3> kScopeFields{{{"enterprise"}, {"user"}, {"project"}}};

constexpr std::array<FieldSpec, 7> kTrustPeerFields{{{"enterprise"},
                                                     {"user"},
                                                     {"project"},
                                                     {"peerDeviceId"},
                                                     {"peerPublicKey"},
                                                     {"pairId"},
                                                     {"sasCode"}}};

constexpr std::array<FieldSpec, 5> kGetPeerFields{
    {{"enterprise"},
     {"user"},
     {"project"},
     {"peerDeviceId"},
     {"expectedPublicKey", FieldKind::string, false}}};

constexpr std::array<FieldSpec, 4> kRevokePeerFields{
    {{"enterprise"}, {"user"}, {"project"}, {"peerDeviceId"}}};

constexpr std::array<FieldSpec, 9> kSignHttpFields{{{"method"},
                                                    {"path"},
                                                    {"authorization"},
                                                    {"bodyUtf8"},
                                                    {"created", FieldKind::unsigned_integer, false},
                                                    {"nonce", FieldKind::string, false},
                                                    {"enterprise", FieldKind::string, false},
                                                    {"user", FieldKind::string, false},
                                                    {"project", FieldKind::string, false}}};

constexpr std::array<FieldSpec, 6> kSasFields{
    {{"enterprise"}, {"user"}, {"project"}, {"pairId"}, {"peerDeviceId"}, {"peerPublicKey"}}};

constexpr std::array<FieldSpec, 9> kSignChannelAuthFields{{{"enterprise", FieldKind::string, false},
                                                           {"user", FieldKind::string, false},
                                                           {"linkId"},
                                                           {"project"},
                                                           {"remoteDeviceId"},
                                                           {"localDtlsFingerprint"},
                                                           {"remoteDtlsFingerprint"},
                                                           {"role"},
                                                           {"nonce"}}};

constexpr std::array<FieldSpec, 12> kVerifyChannelAuthFields{{{"enterprise"},
                                                              {"user"},
                                                              {"project"},
                                                              {"linkId"},
                                                              {"peerDeviceId"},
                                                              {"claimedPeerDtlsFingerprint"},
                                                              {"claimedSelfDtlsFingerprint"},
                                                              {"observedRemoteDtlsFingerprint"},
                                                              {"actualLocalDtlsFingerprint"},
                                                              {"peerRole"},
                                                              {"nonce"},
                                                              {"signature"}}};

}  // namespace

base::Result<std::vector<const base::Json*>> decode_record(const base::Json& value,
                                                           std::span<const FieldSpec> fields) {
  std::vector<const base::Json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return base::fail(errors::kInvalidRequest);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!accept(fields[i], &value[i], out[i])) {
        return base::fail(errors::kInvalidRequest);
      }
    }
    return out;
  }
  if (!value.is_object()) {
    return base::fail(errors::kInvalidRequest);
  }
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (const FieldSpec& field : fields) {
      known = known || field.name == key;
    }
    if (!known) {
      return base::fail(errors::kInvalidRequest);
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(fields[i].name);
    if (!accept(fields[i], it == value.end() ? nullptr : &*it, out[i])) {
      return base::fail(errors::kInvalidRequest);
    }
  }
  return out;
}

base::Result<ScopeReq> decode_scope_req(const base::Json& value) {
  auto v = decode_record(value, kScopeFields);
  if (!v) {
    return base::fail(v.error());
  }
  return ScopeReq{scope_at(*v, 0)};
}

base::Result<TrustPeerReq> decode_trust_peer_req(const base::Json& value) {
  auto v = decode_record(value, kTrustPeerFields);
  if (!v) {
    return base::fail(v.error());
  }
  return TrustPeerReq{scope_at(*v, 0), text((*v)[3]), text((*v)[4]), text((*v)[5]), text((*v)[6])};
}

base::Result<GetPeerReq> decode_get_peer_req(const base::Json& value) {
  auto v = decode_record(value, kGetPeerFields);
  if (!v) {
    return base::fail(v.error());
  }
  return GetPeerReq{scope_at(*v, 0), text((*v)[3]), optional_text((*v)[4])};
}

base::Result<RevokePeerReq> decode_revoke_peer_req(const base::Json& value) {
  auto v = decode_record(value, kRevokePeerFields);
  if (!v) {
    return base::fail(v.error());
  }
  return RevokePeerReq{scope_at(*v, 0), text((*v)[3])};
}

base::Result<SignHttpReq> decode_sign_http_req(const base::Json& value) {
  auto v = decode_record(value, kSignHttpFields);
  if (!v) {
    return base::fail(v.error());
  }
  const auto& f = *v;
  std::optional<std::uint64_t> created;
  if (f[4] != nullptr) {
    created = base::exact_u64(*f[4]);
  }
  return SignHttpReq{
      text(f[0]),          text(f[1]),          text(f[2]),          text(f[3]),         created,
      optional_text(f[5]), optional_text(f[6]), optional_text(f[7]), optional_text(f[8])};
}

base::Result<SasReq> decode_sas_req(const base::Json& value) {
  auto v = decode_record(value, kSasFields);
  if (!v) {
    return base::fail(v.error());
  }
  return SasReq{scope_at(*v, 0), text((*v)[3]), text((*v)[4]), text((*v)[5])};
}

base::Result<SignChannelAuthReq> decode_sign_channel_auth_req(const base::Json& value) {
  auto v = decode_record(value, kSignChannelAuthFields);
  if (!v) {
    return base::fail(v.error());
  }
  const auto& f = *v;
  return SignChannelAuthReq{optional_text(f[0]), optional_text(f[1]), text(f[2]),
                            text(f[3]),          text(f[4]),          text(f[5]),
                            text(f[6]),          text(f[7]),          text(f[8])};
}

base::Result<VerifyChannelAuthReq> decode_verify_channel_auth_req(const base::Json& value) {
  auto v = decode_record(value, kVerifyChannelAuthFields);
  if (!v) {
    return base::fail(v.error());
  }
  const auto& f = *v;
  return VerifyChannelAuthReq{scope_at(f, 0), text(f[3]), text(f[4]), text(f[5]),  text(f[6]),
                              text(f[7]),     text(f[8]), text(f[9]), text(f[10]), text(f[11])};
}

base::Result<std::optional<ScopeKey>> parse_optional_scope(
    const std::optional<base::Json>& request) {
  if (!request || request->is_null() || (request->is_object() && request->empty())) {
    return std::optional<ScopeKey>();
  }
  auto decoded = decode_scope_req(*request);
  if (!decoded) {
    return base::fail(errors::kInvalidScope);
  }
  if (auto valid = decoded->scope.validate(); !valid) {
    return base::fail(valid.error());
  }
  return std::optional<ScopeKey>(std::move(decoded->scope));
}

base::Result<std::optional<ScopeKey>> scope_from_parts(const std::optional<std::string>& enterprise,
                                                       const std::optional<std::string>& user,
                                                       const std::optional<std::string>& project) {
  if (!enterprise && !user && !project) {
    return std::optional<ScopeKey>();
  }
  if (!enterprise || !user || !project) {
    return base::fail(errors::kInvalidScope);
  }
  ScopeKey scope{*enterprise, *user, *project};
  if (auto valid = scope.validate(); !valid) {
    return base::fail(valid.error());
  }
  return std::optional<ScopeKey>(std::move(scope));
}

}  // namespace quillmere::private_link::native
