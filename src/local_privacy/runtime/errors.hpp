#pragma once
// Error codes of the local privacy runtime: its tree, feed, downloads, archives and install job.

#include "platform/base/errors.hpp"
#include "src/local_privacy/errors.hpp"

namespace quillmere::local_privacy::runtime::errors {

// A symbolic link, a relative path, a bad updater setting, a feed, signature, archive, tree or
// state file that breaks a rule.
inline constexpr base::ErrorCode kComponentInvalid{"component_invalid"};
// No state file in the runtime root.
inline constexpr base::ErrorCode kComponentNotInstalled{"component_not_installed"};
// A directory or file could not be made or written, or an activation rename failed.
using local_privacy::errors::kNoStorage;
// The version to replace is in use by a running helper.
inline constexpr base::ErrorCode kComponentBusy{"component_busy"};
// The feed needs a newer application than this one.
inline constexpr base::ErrorCode kShellUpdateRequired{"shell_update_required"};
// The install job was cancelled.
using base::errors::kCancelled;
// A fetch address that is not an https URL.
inline constexpr base::ErrorCode kInvalidUrl{"invalid_url"};
// More bytes arrived than the limit of a fetch allows.
inline constexpr base::ErrorCode kSizeMismatch{"size_mismatch"};
// A transport failure, a status other than 200 or a refused redirect.
inline constexpr base::ErrorCode kDownloadFailed{"download_failed"};

}  // namespace quillmere::local_privacy::runtime::errors
