#pragma once
// Which helper program may be started, and the lock that keeps a helper start apart from a
// component activation.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace quillmere::local_privacy {

// Held for the whole of a helper start and for the whole of a component activation, so the
// two never overlap. Taken before the helper run table's lock.
extern std::mutex ACTIVATION;

// The environment variable that names the helper a development build may start.
inline constexpr const char* kDevelopmentHelperVariable = "QUILLMERE_LOCAL_PRIVACY_BIN";

// The helper shipped beside the running executable: "local-privacy" in the executable's
// directory, with the directory "Resources/local-privacy" under the helper's grandparent.
// Neither may be a symbolic link. None when either is missing. Any thread; no lock.
std::optional<std::filesystem::path> bundled();

// The same rule for an executable at `executable` (a seam for tests).
std::optional<std::filesystem::path> bundled_beside(const std::filesystem::path& executable);

// True exactly when `path` equals QUILLMERE_LOCAL_PRIVACY_BIN byte for byte, the application
// carries no code-signing team and its identity ends in ".dev". Any thread; no lock.
bool development_helper(const std::string& path);

// The installed component's helper after a full re-verification of the stored feed and the
// version's files. Fails "component_not_installed", "component_invalid" or
// "shell_update_required". Any thread; no lock; blocks on file reads.
[[nodiscard]] base::Result<std::filesystem::path> checked(const std::filesystem::path& data_dir);

// The facilities the rules above lean on, supplied by the component runtime and the code
// signing layer once they are linked. Unset members keep their defaults: no team (an unsigned
// build), the identity from the embedded manifest's "id", and no installed component.
struct SelectionHooks {
  std::function<base::Result<std::string>()> team;
  std::function<std::optional<std::string>()> app_id;
  std::function<base::Result<std::filesystem::path>(const std::filesystem::path&)> installed;
};

// Replaces the hooks. Call before the first helper start (not synchronised with readers).
void set_selection_hooks(SelectionHooks hooks);

}  // namespace quillmere::local_privacy
