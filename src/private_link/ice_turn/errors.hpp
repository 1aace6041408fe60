#pragma once
// Error codes of ICE server configuration and address resolution.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::private_link::ice_turn::errors {

// An ICE server entry in the session options is not of the accepted JSON form.
using base::errors::kInvalidRequest;
// A server host name did not resolve, or resolved to no IPv4 or IPv6 address.
inline constexpr base::ErrorCode kResolveFailed{"ice_server_resolve_failed"};
inline constexpr base::ErrorCode kTurnAllocationFailed{"turn_allocation_failed"};
inline constexpr base::ErrorCode kTurnAllocationLost{"turn_allocation_lost"};
inline constexpr base::ErrorCode kTurnAllocationTimeout{"turn_allocation_timeout"};
inline constexpr base::ErrorCode kTurnClosed{"turn_closed"};
inline constexpr base::ErrorCode kTurnLocalAddrFailed{"turn_local_addr_failed"};
inline constexpr base::ErrorCode kTurnTcpConnectFailed{"turn_tcp_connect_failed"};
inline constexpr base::ErrorCode kTurnTcpConnectTimeout{"turn_tcp_connect_timeout"};
inline constexpr base::ErrorCode kTurnTlsConfigFailed{"turn_tls_config_failed"};
inline constexpr base::ErrorCode kTurnTlsHandshakeFailed{"turn_tls_handshake_failed"};
inline constexpr base::ErrorCode kTurnTlsHandshakeTimeout{"turn_tls_handshake_timeout"};
inline constexpr base::ErrorCode kTurnTlsInvalidServerName{"turn_tls_invalid_server_name"};
inline constexpr base::ErrorCode kTurnUdpBindFailed{"turn_udp_bind_failed"};

}  // namespace quillmere::private_link::ice_turn::errors
