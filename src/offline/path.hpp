#pragma once
// The offline area's path rule: every file the offline class (and the media class, for its
// local files) touches lies under "<base>/offline", where the base is the application data
// directory, or "/headless" in headless runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::offline {

// The prefix that stands for the base directory in raw paths.
inline constexpr std::string_view kDataDirPrefix = "${dataDir}/";

// Resolves `raw` against `data_dir` (the directory the framework reports for the call, or
// absent). A leading "${dataDir}/" is replaced by the base directory (a rest that is itself
// absolute replaces the base, as path joining does); the result must be absolute, lie inside
// the offline root by whole components, not be the root itself unless `root_allowed`, hold no
// ".." component, and (outside headless runs) have no symbolic link at any path between the
// base directory (exclusive) and itself (inclusive). Paths that do not exist pass. The result
// is the candidate as written, not canonicalised.
//
// Fails with "no_storage" (no data directory outside headless runs) or "invalid_path". Reads
// the fake switch and, outside headless runs, the file system; keeps no state; any thread.
[[nodiscard]] base::Result<std::string> path(std::string_view raw,
                                             const std::optional<std::filesystem::path>& data_dir,
                                             bool root_allowed);

// The base directory used in headless runs.
inline constexpr std::string_view kHeadlessBase = "/headless";

// True when `candidate` equals `root` or lies below it, compared by path components (empty
// components from repeated or trailing separators are ignored). Both are plain texts.
bool is_at_or_below(std::string_view candidate, std::string_view root);

}  // namespace quillmere::offline
