#pragma once
// Storage statistics and removal below the offline root.

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/base/error.hpp"

namespace quillmere::offline {

struct StoragePair {
  std::uint64_t total_bytes = 0;  // sum of the sizes of the counted regular files
  std::uint64_t file_count = 0;
};

// Walks `path` without following symbolic links: a regular file counts its size and 1, a
// directory the sum over its entries, anything else (links, sockets, devices) nothing;
// directories themselves are not counted. A missing `path` is the error ENOENT. An entry below
// it that vanishes during the walk counts as nothing, so a concurrent removal cannot turn the
// whole answer into "not found"; any other error ends the walk with that error. Blocking; any
// thread.
[[nodiscard]] tl::expected<StoragePair, std::error_code> stats(const std::string& path);

// Removes `path`: a directory (links followed) with all its contents, anything else as a file
// (unlink).
// True when something was removed, false when nothing was there; another failure is
// "delete_failed" (part of a tree may be gone by then). Blocking; any thread.
[[nodiscard]] base::Result<bool> remove_path(const std::string& path);

}  // namespace quillmere::offline
