#pragma once
// Error codes of the local privacy class, its helper host, storage sections and helper-socket
// client. The codes of the component runtime are in runtime/errors.hpp.

namespace quillmere::local_privacy::errors {

// No application data directory, one that is not absolute, or a section directory or
// temporary file that cannot be made.
inline constexpr const char* kNoStorage = "no_storage";
// A storage "section" that is not a string or not a known section.
inline constexpr const char* kBadSection = "bad_section";
// A storage scope that is not exactly 24 hexadecimal digits.
inline constexpr const char* kInvalidScope = "invalid_scope";
// A symbolic link below the data directory on a storage path.
inline constexpr const char* kUnsafePath = "unsafe_path";
// A home directory path that is not UTF-8.
inline constexpr const char* kInvalidHome = "invalid_home";
// A storage "value" that is not a string.
inline constexpr const char* kBadValue = "bad_value";
// Writing, flushing or renaming a storage file failed; the old file is unchanged.
inline constexpr const char* kWriteFailed = "write_failed";
// A storage file that cannot be opened (a link included) or is not UTF-8.
inline constexpr const char* kReadFailed = "read_failed";
// A "helperPath" the development override refuses, or a chosen path that is not absolute.
inline constexpr const char* kInvalidHelper = "invalid_helper";
// An "env" that is not an object of allowed keys with string values.
inline constexpr const char* kInvalidEnv = "invalid_env";
// The helper or a worker thread could not be started, or a worker ended without a result.
inline constexpr const char* kHelperUnavailable = "helper_unavailable";
// No such helper run, or its input was already closed by a stop.
inline constexpr const char* kNotRunning = "not_running";
// Writing to the helper's input failed.
inline constexpr const char* kPipeClosed = "pipe_closed";
// A pipe line that is not JSON.
inline constexpr const char* kInvalidJson = "invalid_json";
// A pipe line that is not one JSON object on one line.
inline constexpr const char* kInvalidLine = "invalid_line";
// A request object that breaks the request rules (the reason is in the detail).
inline constexpr const char* kInvalidRequest = "invalid_request";
// Any failure of a one-shot helper-socket request, as the page sees it.
inline constexpr const char* kUdsUnavailable = "uds_unavailable";
// A stream identifier that is missing or empty.
inline constexpr const char* kInvalidStream = "invalid_stream";
// A stream identifier already in use.
inline constexpr const char* kDuplicateStream = "duplicate_stream";
// A malformed response: status line, headers, framing, a line too long or not UTF-8.
inline constexpr const char* kBadResponse = "bad_response";
// A response body or event data past its limit.
inline constexpr const char* kTooLarge = "too_large";
// A socket call failed.
inline constexpr const char* kIoError = "io_error";
// A socket read or write timed out.
inline constexpr const char* kTimeout = "timeout";
// A stream closed before its connection was made.
inline constexpr const char* kCancelled = "cancelled";

}  // namespace quillmere::local_privacy::errors
