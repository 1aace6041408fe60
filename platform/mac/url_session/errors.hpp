#pragma once
// Error codes with which URL-session tasks complete. The detail carries libcurl's text.

#include "platform/base/errors.hpp"

namespace mac::url::errors {

// The task was cancelled (by `cancel` or `invalidate_and_cancel`).
using base::errors::kCancelled;
// No data for longer than the request's time-out, or the resource time-out ran out.
inline constexpr base::ErrorCode kTimedOut{"timed_out"};
// The host could not be resolved or refused the connection.
inline constexpr base::ErrorCode kCannotConnect{"cannot_connect"};
// The TLS handshake failed, the server's certificate did not verify, or the session's extra
// CA file could not be read.
inline constexpr base::ErrorCode kTlsFailed{"tls_failed"};
// The URL's scheme is not "http" or "https", or the URL has no host.
inline constexpr base::ErrorCode kUnsupportedUrl{"unsupported_url"};
// More than 16 redirects were followed.
inline constexpr base::ErrorCode kTooManyRedirects{"too_many_redirects"};
// The body could not be written to the temporary file.
inline constexpr base::ErrorCode kStorageFailed{"storage_failed"};
// Any other transport failure (connection reset, malformed response, ...).
inline constexpr base::ErrorCode kNetworkFailed{"network_failed"};
// A task was asked of a session that has been invalidated.
inline constexpr base::ErrorCode kSessionInvalidated{"session_invalidated"};

}  // namespace mac::url::errors
