#pragma once
// The records that cross between the JavaScript side and the session transport: the session
// options, the session events and the statistics snapshot, with their JSON forms.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/private_link/ice_turn/ice_server_config.hpp"

namespace quillmere::private_link {

enum class IceTransportPolicy { all, relay };

struct SessionCreateOptions {
  std::string session_id;
  std::optional<std::string> project;
  std::vector<ice_turn::IceServerConfig> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
};

// Reads the options object (unknown keys ignored) or its positional array; every mismatch is
// "invalid_request".
[[nodiscard]] base::Result<SessionCreateOptions> decode_session_options(const base::Json& value);

struct NativeSessionEvent {
  std::string session_id;
  std::string event;  // "open", "state", "message", "error" or "closed"
  std::optional<std::string> transport_state;
  std::optional<std::string> local_dtls_fingerprint;
  std::optional<std::string> remote_dtls_fingerprint;
  std::optional<std::string> selected_local_candidate_type;
  std::optional<std::string> selected_remote_candidate_type;
  std::optional<std::string> data;
  std::optional<std::string> code;

  // Absent optional values are left out, never written as null. The rvalue form moves the
  // texts (a message's data may be 64 KiB) instead of copying them.
  base::Json to_json() const&;
  base::Json to_json() &&;
};

struct SessionStatsSnapshot {
  std::string session_id;
  std::string transport_state;
  std::string local_dtls_fingerprint;
  std::optional<std::string> remote_dtls_fingerprint;
  std::optional<std::string> selected_local_candidate_type;
  std::optional<std::string> selected_remote_candidate_type;
  bool channel_open = false;

  // Every key present; absent optional values are written as null.
  base::Json to_json() const;
};

}  // namespace quillmere::private_link
