#pragma once
// The request records of the identity, trust and signing calls of the private-link class, and
// the one decoder they share. A record arrives either as an object read by key or as an array
// read by position:
//
//   {"enterprise": "e", "user": "u", "project": "p"}   or   ["e", "u", "p"]
//
// Object form: every key must name a field (repeated keys never get this far: the framework's
// JSON reader refuses them), required fields must be there, optional ones may be absent or
// null. Array form: exactly one element per field, null for an absent optional field. Anything
// else fails. The decoder does not say why a record failed; each call maps the failure to its
// own code. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/private_link/store/scope_key.hpp"

namespace quillmere::private_link::native {

enum class FieldKind { string, unsigned_integer };

struct FieldSpec {
  std::string_view name;
  FieldKind kind = FieldKind::string;
  bool required = true;
};

// One decoded value per field, in field order; nullptr for an optional field not given. The
// pointers reach into `value`, which must outlive them. Fails (with "invalid_request") for any
// departure from the rules above.
[[nodiscard]] base::Result<std::vector<const base::Json*>> decode_record(
    const base::Json& value, std::span<const FieldSpec> fields);

struct ScopeReq {
  ScopeKey scope;
};

struct TrustPeerReq {
  ScopeKey scope;
  std::string peer_device_id;
  std::string peer_public_key;
  std::string pair_id;
  std::string sas_code;
};

struct GetPeerReq {
  ScopeKey scope;
  std::string peer_device_id;
  std::optional<std::string> expected_public_key;
};

struct RevokePeerReq {
  ScopeKey scope;
  std::string peer_device_id;
};

struct SignHttpReq {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body_utf8;
  std::optional<std::uint64_t> created;
  std::optional<std::string> nonce;
  std::optional<std::string> enterprise;
  std::optional<std::string> user;
  std::optional<std::string> project;
};

struct SasReq {
  ScopeKey scope;
  std::string pair_id;
  std::string peer_device_id;
  std::string peer_public_key;
};

struct SignChannelAuthReq {
  std::optional<std::string> enterprise;
  std::optional<std::string> user;
  std::string link_id;
  std::string project;
  std::string remote_device_id;
  std::string local_dtls_fingerprint;
  std::string remote_dtls_fingerprint;
  std::string role;
  std::string nonce;
};

struct VerifyChannelAuthReq {
  ScopeKey scope;
  std::string link_id;
  std::string peer_device_id;
  std::string claimed_peer_dtls_fingerprint;
  std::string claimed_self_dtls_fingerprint;
  std::string observed_remote_dtls_fingerprint;
  std::string actual_local_dtls_fingerprint;
  std::string peer_role;
  std::string nonce;
  std::string signature;
};

// Each fails with "invalid_request" when the value is not the record. The scope texts are not
// checked here.
[[nodiscard]] base::Result<ScopeReq> decode_scope_req(const base::Json& value);
[[nodiscard]] base::Result<TrustPeerReq> decode_trust_peer_req(const base::Json& value);
[[nodiscard]] base::Result<GetPeerReq> decode_get_peer_req(const base::Json& value);
[[nodiscard]] base::Result<RevokePeerReq> decode_revoke_peer_req(const base::Json& value);
[[nodiscard]] base::Result<SignHttpReq> decode_sign_http_req(const base::Json& value);
[[nodiscard]] base::Result<SasReq> decode_sas_req(const base::Json& value);
[[nodiscard]] base::Result<SignChannelAuthReq> decode_sign_channel_auth_req(
    const base::Json& value);
[[nodiscard]] base::Result<VerifyChannelAuthReq> decode_verify_channel_auth_req(
    const base::Json& value);

// The scope of ensureIdentity and revokeSelf. No request, JSON null and an object without keys
// all mean no scope (the default identity, or everything for revokeSelf); anything else must
// be a ScopeReq whose scope passes ScopeKey::validate. Fails with "invalid_scope".
[[nodiscard]] base::Result<std::optional<ScopeKey>> parse_optional_scope(
    const std::optional<base::Json>& request);

// The optional scope of the signing calls: all of the given texts absent means no scope, all
// present a scope that must validate; a mix fails. Fails with "invalid_scope".
[[nodiscard]] base::Result<std::optional<ScopeKey>> scope_from_parts(
    const std::optional<std::string>& enterprise, const std::optional<std::string>& user,
    const std::optional<std::string>& project);

}  // namespace quillmere::private_link::native
