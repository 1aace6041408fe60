#include "src/private_link/webrtc/session_types.hpp"

#include "src/private_link/errors.hpp"

namespace quillmere::private_link {
namespace {

base::Result<IceTransportPolicy> policy_named(std::string_view name) {
  if (name == "all") {
    return IceTransportPolicy::all;
  }
  if (name == "relay") {
    return IceTransportPolicy::relay;
  }
  return base::fail(errors::kInvalidRequest, "iceTransportPolicy");
}

// "all" / "relay", or the one-key object {"all": null} that names the value too.
base::Result<IceTransportPolicy> decode_policy(const base::Json& value) {
  if (value.is_string()) {
    return policy_named(value.get_ref<const std::string&>());
  }
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return policy_named(value.begin().key());
  }
  return base::fail(errors::kInvalidRequest, "iceTransportPolicy");
}

base::Status decode_servers(const base::Json& value, SessionCreateOptions& out) {
  if (!value.is_array()) {
    return base::fail(errors::kInvalidRequest, "iceServers must be an array");
  }
  for (const auto& item : value) {
    auto server = ice_turn::parse_ice_server_config(item);
    if (!server) {
      return base::fail(errors::kInvalidRequest, "iceServers entry");
    }
    out.ice_servers.push_back(std::move(*server));
  }
  return {};
}

// The four fields by position; null entries mean absent.
base::Result<SessionCreateOptions> decode_fields(const base::Json* id, const base::Json* project,
                                                 const base::Json* servers,
                                                 const base::Json* policy) {
  if (id == nullptr || !id->is_string()) {
    return base::fail(errors::kInvalidRequest, "sessionId must be a string");
  }
  SessionCreateOptions out;
  out.session_id = id->get<std::string>();
  if (project != nullptr && !project->is_null()) {
    if (!project->is_string()) {
      return base::fail(errors::kInvalidRequest, "project must be a string or null");
    }
    out.project = project->get<std::string>();
  }
  if (servers != nullptr) {
    if (auto ok = decode_servers(*servers, out); !ok) {
      return base::fail(ok.error());
    }
  }
  if (policy != nullptr) {
    auto decoded = decode_policy(*policy);
    if (!decoded) {
      return base::fail(decoded.error());
    }
    out.ice_transport_policy = *decoded;
  }
  return out;
}

const base::Json* member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void put_optional(base::Json& out, const char* key, std::optional<std::string> v,
                  bool null_when_absent) {
  if (v) {
    out[key] = std::move(*v);
  } else if (null_when_absent) {
    out[key] = nullptr;
  }
}

}  // namespace

base::Result<SessionCreateOptions> decode_session_options(const base::Json& value) {
  if (value.is_array()) {
    if (value.empty() || value.size() > 4) {
      return base::fail(errors::kInvalidRequest, "positional options take 1 to 4 values");
    }
    const auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    return decode_fields(at(0), at(1), at(2), at(3));
  }
  if (!value.is_object()) {
    return base::fail(errors::kInvalidRequest, "options must be an object");
  }
  return decode_fields(member(value, "sessionId"), member(value, "project"),
                       member(value, "iceServers"), member(value, "iceTransportPolicy"));
}

base::Json NativeSessionEvent::to_json() const& {
  return NativeSessionEvent(*this).to_json();
}

base::Json NativeSessionEvent::to_json() && {
  base::Json out = {{"sessionId", std::move(session_id)}, {"event", std::move(event)}};
  put_optional(out, "transportState", std::move(transport_state), false);
  put_optional(out, "localDtlsFingerprint", std::move(local_dtls_fingerprint), false);
  put_optional(out, "remoteDtlsFingerprint", std::move(remote_dtls_fingerprint), false);
  put_optional(out, "selectedLocalCandidateType", std::move(selected_local_candidate_type), false);
  put_optional(out, "selectedRemoteCandidateType", std::move(selected_remote_candidate_type),
               false);
  put_optional(out, "data", std::move(data), false);
  put_optional(out, "code", std::move(code), false);
  return out;
}

base::Json SessionStatsSnapshot::to_json() const {
  base::Json out = {{"sessionId", session_id},
                    {"transportState", transport_state},
                    {"localDtlsFingerprint", local_dtls_fingerprint},
                    {"channelOpen", channel_open}};
  put_optional(out, "remoteDtlsFingerprint", remote_dtls_fingerprint, true);
  put_optional(out, "selectedLocalCandidateType", selected_local_candidate_type, true);
  put_optional(out, "selectedRemoteCandidateType", selected_remote_candidate_type, true);
  return out;
}

}  // namespace quillmere::private_link
