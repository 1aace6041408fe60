#pragma once
// Error codes of ICE server configuration and address resolution.

namespace quillmere::private_link::ice_turn::errors {

// An ICE server entry in the session options is not of the accepted JSON form.
inline constexpr const char* kInvalidRequest = "invalid_request";
// A server host name did not resolve, or resolved to no IPv4 or IPv6 address.
inline constexpr const char* kResolveFailed = "ice_server_resolve_failed";

}  // namespace quillmere::private_link::ice_turn::errors
