#pragma once
// Error codes of the local privacy class, its helper host, storage sections and helper-socket
// client. The codes of the component runtime are in runtime/errors.hpp.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::local_privacy::errors {

// No application data directory, one that is not absolute, or a section directory or
// temporary file that cannot be made.
inline constexpr base::ErrorCode kNoStorage{"no_storage"};
// A storage "section" that is not a string or not a known section.
inline constexpr base::ErrorCode kBadSection{"bad_section"};
// A storage scope that is not exactly 24 hexadecimal digits.
using base::errors::kInvalidScope;
// A symbolic link below the data directory on a storage path.
inline constexpr base::ErrorCode kUnsafePath{"unsafe_path"};
// A home directory path that is not UTF-8.
inline constexpr base::ErrorCode kInvalidHome{"invalid_home"};
// A storage "value" that is not a string.
inline constexpr base::ErrorCode kBadValue{"bad_value"};
// Writing, flushing or renaming a storage file failed; the old file is unchanged.
inline constexpr base::ErrorCode kWriteFailed{"write_failed"};
// A storage file that cannot be opened (a link included) or is not UTF-8.
inline constexpr base::ErrorCode kReadFailed{"read_failed"};
// A "helperPath" the development override refuses, or a chosen path that is not absolute.
inline constexpr base::ErrorCode kInvalidHelper{"invalid_helper"};
// An "env" that is not an object of allowed keys with string values.
inline constexpr base::ErrorCode kInvalidEnv{"invalid_env"};
// The helper or a worker thread could not be started, or a worker ended without a result.
inline constexpr base::ErrorCode kHelperUnavailable{"helper_unavailable"};
// No such helper run, or its input was already closed by a stop.
inline constexpr base::ErrorCode kNotRunning{"not_running"};
// Writing to the helper's input failed.
inline constexpr base::ErrorCode kPipeClosed{"pipe_closed"};
// A pipe line that is not JSON.
using base::errors::kInvalidJson;
// A pipe line that is not one JSON object on one line.
inline constexpr base::ErrorCode kInvalidLine{"invalid_line"};
// A request object that breaks the request rules (the reason is in the detail).
using base::errors::kInvalidRequest;
// Any failure of a one-shot helper-socket request, as the page sees it.
inline constexpr base::ErrorCode kUdsUnavailable{"uds_unavailable"};
// A stream identifier that is missing or empty.
inline constexpr base::ErrorCode kInvalidStream{"invalid_stream"};
// A stream identifier already in use.
inline constexpr base::ErrorCode kDuplicateStream{"duplicate_stream"};
// A malformed response: status line, headers, framing, a line too long or not UTF-8.
inline constexpr base::ErrorCode kBadResponse{"bad_response"};
// A response body or event data past its limit.
inline constexpr base::ErrorCode kTooLarge{"too_large"};
// A socket call failed.
using base::errors::kIoError;
// A socket read or write timed out.
using base::errors::kTimeout;
// A stream closed before its connection was made.
using base::errors::kCancelled;
inline constexpr base::ErrorCode kInvalidEnvelope{"invalid_envelope"};
inline constexpr base::ErrorCode kMissingKey{"missing_key"};

}  // namespace quillmere::local_privacy::errors
