#pragma once
// The checks between download and activation: the archive's size and digest, its unpacking
// under strict limits (plain files and directories with safe relative names only) and the
// unpacked tree against the component's manifest.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/local_privacy/runtime/job.hpp"

namespace quillmere::local_privacy::runtime::archive {

inline constexpr std::uint64_t kMaxTarBytes = 1073741824;  // decompressed stream cap
inline constexpr std::uint64_t kMaxEntries = 50001;
inline constexpr std::uint64_t kMaxEntryBytes = 268435456;
inline constexpr std::size_t kMaxPathBytes = 2048;
inline constexpr std::uint64_t kMaxManifestBytes = 16777216;

// manifest.json at the top of the component tree.
struct Manifest {
  std::string id;
  std::string version;
  std::string team_id;
  std::string arch;
  std::string schema;
  std::map<std::string, std::string> files;  // relative path -> lower-case SHA-256 hex
};

// Parses manifest.json (every member required and of its type, no repeated member);
// "component_invalid" otherwise. Values are not compared here.
[[nodiscard]] base::Result<Manifest> parse_manifest(base::ByteView bytes);

struct Digest {
  std::string sha256;  // lower-case hex
  bool macho = false;  // starts with a Mach-O or fat magic, in either byte order
};

// SHA-256 of a file (no link followed in its last component); "component_invalid" on failure.
[[nodiscard]] base::Result<Digest> digest(const std::filesystem::path& path);

// The file (not followed if a link) has exactly `size` bytes and digest `sha256`; else
// "component_invalid".
[[nodiscard]] base::Status validate_download(const std::filesystem::path& path, std::uint64_t size,
                                             const std::string& sha256);

// Unpacks the gzip tar archive into `dest`. Files get 0700 when the archive gave any execute
// bit, else 0600; owners, times and other bits are ignored. Errors: "component_invalid" (read
// errors, limits, names, types, duplicates), "no_storage" (directories), "cancelled". A partly
// written tree is left for the caller to remove.
[[nodiscard]] base::Status extract(const std::filesystem::path& archive,
                                   const std::filesystem::path& dest, const Job& job);

// What the tree must match (from a Release).
struct Expected {
  std::string application_id;
  std::string version;
  std::string team_id;
  std::string manifest_sha256;
};

// Checks `dir` against its manifest.json: manifest digest and members, every regular file
// listed with its digest and none missing, no links or special files, and code seals of the
// helper and libpython (and, with a job, of every program and library). Errors:
// "component_invalid", "cancelled" (only with a job).
[[nodiscard]] base::Status verify(const std::filesystem::path& dir, const Expected& expected,
                                  const Job* job);

}  // namespace quillmere::local_privacy::runtime::archive
