#pragma once
// Which installed helper may start: one shipped in the application bundle, or the installed
// version after a full re-check of its stored feed and files.

#include <filesystem>
#include <optional>

#include "platform/base/error.hpp"

namespace quillmere::local_privacy::runtime {

// The helper "local-privacy" beside the running executable when it is a regular file and
// "../Resources/local-privacy" (from the executable's directory) is a directory, neither a
// link; none otherwise. Any thread.
std::optional<std::filesystem::path> bundled();

// Re-verifies the installed version (stored feed and signature, state file equal to what they
// give, every file of its tree) and returns versions/<version>/"bin/local-privacy". Errors:
// "component_not_installed", "component_invalid", "shell_update_required". Blocking; no lock.
[[nodiscard]] base::Result<std::filesystem::path> checked(const std::filesystem::path& data_dir);

}  // namespace quillmere::local_privacy::runtime
