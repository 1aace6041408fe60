#pragma once
// The runtime tree below the application data directory, its path-safety rules, the state
// file, the reads of the application manifest and the version-string rules.
//
// Tree: data_dir/"local-privacy-runtime" (the root, 0700) holds "state.json" (0600), "versions"
// (one directory per installed version) and "staging" (one directory per install attempt).
// Directories are 0700; nothing is reached through a symbolic link; ownership is not checked.
//
// Every function here is blocking file-system or string work for worker threads; none keeps
// state except `config`, which is built once and then only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy::runtime {

// Settings that override manifest members (deployments and tests point the feed elsewhere).
inline constexpr const char* kFeedKeyVariable = "QUILLMERE_LOCAL_PRIVACY_FEED_KEY";  // publicKey
inline constexpr const char* kFeedUrlVariable = "QUILLMERE_LOCAL_PRIVACY_FEED_URL";  // updater url

inline constexpr const char* kRuntimeDirName = "local-privacy-runtime";
inline constexpr const char* kStateFileName = "state.json";
inline constexpr std::uint64_t kMaxStateFileBytes = 131072;

// The application manifest as this module reads it: the embedded manifest with "updater" ->
// "publicKey" and "updater" -> "url" replaced by the two settings above when they are set.
// Members read: "id", "version", "updater"/"url", "updater"/"publicKey"; a missing one reads as
// null. Built on first use (exactly once under concurrent first use); any thread.
const base::Json& config();

// Creates `path` and missing parents with mode 0700 and forces its mode to exactly 0700.
// "component_invalid" when `path` itself is a symbolic link (its target is left alone);
// "no_storage" when it cannot be created or its mode set.
[[nodiscard]] base::Status secure_dir(const std::filesystem::path& path);

// Succeeds when `path` is absolute and neither it nor any ancestor up to "/" is a symbolic link
// (a missing component is no link); else "component_invalid".
[[nodiscard]] base::Status safe_path(const std::filesystem::path& path);

// The feed base URL: the updater URL without its final "/latest.json"; it must start with
// "https://", end with "/app-updates" and hold none of "#", "?", "@". Else "component_invalid".
[[nodiscard]] base::Result<std::string> base();
// The same rule over a given configuration value (the manifest's shape).
[[nodiscard]] base::Result<std::string> base(const base::Json& config);

// The parsed state file of the runtime root (not its signature or files: see `checked`).
// "component_not_installed" without a state file; "component_invalid" for a link, a file that
// is not regular, above 131072 bytes, not JSON, without a valid "version", or whose version
// directory is missing.
[[nodiscard]] base::Result<base::Json> load(const std::filesystem::path& root);

// The state file's text read as in `load`: a JSON object whose "version" is a valid version
// string; else "component_invalid". Pure.
[[nodiscard]] base::Result<base::Json> parse_state(std::string_view text);

// The active version named by a loadable state file of data_dir's runtime tree; none on any
// failure.
std::optional<std::string> installed(const std::filesystem::path& data_dir);

// Whether `text` is a version string: 1 to 96 bytes of ASCII letters, digits, ".", "-", "_",
// starting with a letter or digit, without "..".
bool version(std::string_view text);

struct Semver {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Semver&, const Semver&) = default;
};

// Three "."-separated unsigned 32-bit decimal numbers (leading zeros and one leading "+" are
// read); anything else is "component_invalid".
[[nodiscard]] base::Result<Semver> semver(std::string_view text);

// data_dir / "local-privacy-runtime".
std::filesystem::path runtime_root(const std::filesystem::path& data_dir);

}  // namespace quillmere::local_privacy::runtime
