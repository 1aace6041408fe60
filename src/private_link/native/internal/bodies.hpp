#pragma once
// The bodies of PrivateLinkNative's asynchronous functions, shared between the files that
// define them and the function table.

#include <optional>
#include <string>

#include "platform/base/json.hpp"
#include "platform/framework/function_table.hpp"

namespace quillmere::private_link::internal {

using framework::AsyncBody;
using framework::SystemServices;

AsyncBody ensure_identity(SystemServices services, std::optional<base::Json> req);
AsyncBody trust_peer(SystemServices services, base::Json req);
AsyncBody get_trusted_peer(SystemServices services, base::Json req);
AsyncBody list_trusted_peers(SystemServices services, base::Json req);
AsyncBody revoke_peer(SystemServices services, base::Json req);
AsyncBody revoke_self(SystemServices services, std::optional<base::Json> req);

AsyncBody sign_http_request(SystemServices services, base::Json req);
AsyncBody compute_sas(SystemServices services, base::Json req);
AsyncBody sign_channel_auth(SystemServices services, base::Json req);
AsyncBody verify_channel_auth(SystemServices services, base::Json req);

AsyncBody create_session(SystemServices services, base::Json opts);
AsyncBody create_offer(SystemServices services, std::string session_id);
AsyncBody accept_offer(SystemServices services, std::string session_id, std::string sdp);
AsyncBody accept_answer(SystemServices services, std::string session_id, std::string sdp);
AsyncBody send_data(SystemServices services, std::string session_id, std::string data);
AsyncBody set_session_authenticated(SystemServices services, std::string session_id,
                                    bool authenticated);
AsyncBody close_session(SystemServices services, std::string session_id);
AsyncBody get_session_stats(SystemServices services, std::string session_id);

}  // namespace quillmere::private_link::internal
