#pragma once
// Error codes of the local privacy runtime: its tree, feed, downloads, archives and install job.

namespace quillmere::local_privacy::runtime::errors {

// A symbolic link, a relative path, a bad updater setting, a feed, signature, archive, tree or
// state file that breaks a rule.
inline constexpr const char* kComponentInvalid = "component_invalid";
// No state file in the runtime root.
inline constexpr const char* kComponentNotInstalled = "component_not_installed";
// A directory or file could not be made or written, or an activation rename failed.
inline constexpr const char* kNoStorage = "no_storage";
// The version to replace is in use by a running helper.
inline constexpr const char* kComponentBusy = "component_busy";
// The feed needs a newer application than this one.
inline constexpr const char* kShellUpdateRequired = "shell_update_required";
// The install job was cancelled.
inline constexpr const char* kCancelled = "cancelled";
// A fetch address that is not an https URL.
inline constexpr const char* kInvalidUrl = "invalid_url";
// More bytes arrived than the limit of a fetch allows.
inline constexpr const char* kSizeMismatch = "size_mismatch";
// A transport failure, a status other than 200 or a refused redirect.
inline constexpr const char* kDownloadFailed = "download_failed";

}  // namespace quillmere::local_privacy::runtime::errors
