#pragma once
// The signed component feed: "local-privacy-latest.json" and its ".sig" beside the update
// manifest, verified (Ed25519 over a fixed label and the exact feed bytes) and checked rule by
// rule before anything is downloaded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/local_privacy/runtime/job.hpp"

namespace quillmere::local_privacy::runtime {

inline constexpr const char* kPlatform = "macos-aarch64";
inline constexpr std::uint64_t kMaxFeedBytes = 65536;
inline constexpr std::uint64_t kMaxSignatureBytes = 512;
inline constexpr std::uint64_t kMaxArchiveBytes = 268435456;
// The 21 bytes signed in front of the feed (the last one NUL); shared with the feed signer.
inline constexpr std::string_view kFeedSigningLabel{"quillmere-lp-feed-v1\0", 21};

// The entry of one platform in the feed.
struct Item {
  std::string url;  // the archive's file name, relative to the feed base
  std::string sha256;
  std::uint64_t size = 0;
  std::string manifest_sha256;
  std::string team_id;
};

// A feed that passed every rule.
struct Release {
  std::string application_id;
  std::string version;
  Item entry;
  // The state-file object: version, team_id, manifest_sha256, signed (base64 of the feed),
  // signature (the signature text untrimmed).
  base::Json state;
};

// Verifies and checks a feed against the running application's team. "component_invalid" for
// any signature, key or rule failure; "shell_update_required" when everything else passed and
// the application is older than "min_shell_version". Pure; any thread.
[[nodiscard]] base::Result<Release> parse(base::ByteView feed, std::string_view signature,
                                          std::string_view team);

// The checks of `parse` after the signature (for callers that verified it, and fuzzing).
[[nodiscard]] base::Result<Release> check_feed(base::ByteView feed, std::string_view signature,
                                               std::string_view team);

// Fetches the feed and its signature (no redirects, 65536 and 512 bytes at most) and parses
// them. Errors: those of `download::fetch`, "component_invalid", "shell_update_required". Blocks
// a worker thread; reads only `job`'s cancel flag.
[[nodiscard]] base::Result<Release> latest(const Job& job);

// The update check object {installedVersion, latestVersion, updateAvailable, size, sha256}.
// Errors as `latest`; changes nothing. Blocks a worker thread.
[[nodiscard]] base::Result<base::Json> check(const std::filesystem::path& data_dir);

}  // namespace quillmere::local_privacy::runtime
