#pragma once
// Error codes of the offline downloads class and its validators.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::offline::errors {

// The `startDownload` request is not a valid download, or its id, size limit or checksum is
// malformed.
using base::errors::kInvalidRequest;
// "url" or "loginUrl" fails the URL rule.
inline constexpr base::ErrorCode kInvalidUrl{"invalid_url"};
// No application data directory is known (never in headless runs).
inline constexpr base::ErrorCode kNoStorage{"no_storage"};
// A path fails the offline path rule.
inline constexpr base::ErrorCode kInvalidPath{"invalid_path"};
// "headersJson" fails the header rule.
inline constexpr base::ErrorCode kBadHeaders{"bad_headers"};
// Removal failed for a reason other than absence.
inline constexpr base::ErrorCode kDeleteFailed{"delete_failed"};
// The statistics walk failed for a reason other than absence.
inline constexpr base::ErrorCode kStorageError{"storage_error"};
// `openDocument` was given a path that is not an existing regular file.
inline constexpr base::ErrorCode kMissingFile{"missing_file"};
// The main-thread work of `openDocument` was dropped before it answered.
using base::errors::kUnavailable;
// No document opener is available.
inline constexpr base::ErrorCode kViewerUnavailable{"viewer_unavailable"};
inline constexpr base::ErrorCode kAlreadyDownloading{"already_downloading"};
inline constexpr base::ErrorCode kAttachmentUnauthorized{"attachment_unauthorized"};
inline constexpr base::ErrorCode kChecksumMismatch{"checksum_mismatch"};
inline constexpr base::ErrorCode kDownloadFailed{"download_failed"};
inline constexpr base::ErrorCode kFileTooLarge{"file_too_large"};
inline constexpr base::ErrorCode kHttpError{"http_error"};
inline constexpr base::ErrorCode kPartialResponse{"partial_response"};
inline constexpr base::ErrorCode kSizeMismatch{"size_mismatch"};

}  // namespace quillmere::offline::errors
