#pragma once
// Error codes of the offline downloads class and its validators.

namespace quillmere::offline::errors {

// The `startDownload` request is not a valid download, or its id, size limit or checksum is
// malformed.
inline constexpr const char* kInvalidRequest = "invalid_request";
// "url" or "loginUrl" fails the URL rule.
inline constexpr const char* kInvalidUrl = "invalid_url";
// No application data directory is known (never in headless runs).
inline constexpr const char* kNoStorage = "no_storage";
// A path fails the offline path rule.
inline constexpr const char* kInvalidPath = "invalid_path";
// "headersJson" fails the header rule.
inline constexpr const char* kBadHeaders = "bad_headers";
// Removal failed for a reason other than absence.
inline constexpr const char* kDeleteFailed = "delete_failed";
// The statistics walk failed for a reason other than absence.
inline constexpr const char* kStorageError = "storage_error";
// `openDocument` was given a path that is not an existing regular file.
inline constexpr const char* kMissingFile = "missing_file";
// The main-thread work of `openDocument` was dropped before it answered.
inline constexpr const char* kUnavailable = "unavailable";
// No document opener is available.
inline constexpr const char* kViewerUnavailable = "viewer_unavailable";

}  // namespace quillmere::offline::errors
