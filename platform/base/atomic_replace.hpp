#pragma once
// Replacing a file so that readers see the old bytes or the new ones, never a mix: the bytes go
// to a fresh temporary in the same directory, which is synced and renamed over the target.
//
//   auto ok = base::atomic_replace(dir.get(), "policy.json", bytes, {.mode = 0600});

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/fs_error.hpp"

namespace base {

// The one temporary-name scheme: "." + `name` (its first 100 bytes) + "." + 16 random hex
// digits + `suffix`. Hidden, traceable to its target, short enough for any target name, and
// distinct for every writer, so two writers of one target never share a temporary.
std::string temp_name(std::string_view name, std::string_view suffix = ".tmp");

struct ReplaceOptions {
  // Permission bits of the new file (the umask applies unless `exact_mode`).
  mode_t mode = 0600;
  // Set the bits to exactly `mode` before anything is written, whatever the umask.
  bool exact_mode = false;
};

// Writes `bytes` to a temporary (O_EXCL, O_NOFOLLOW) in `dir`, fsyncs it and renames it onto
// `name`. On every failure the temporary is removed and `name` is left as it was. Errors carry
// the failed call (create, chmod, write, sync, rename) and its errno. Any thread.
[[nodiscard]] FsStatus atomic_replace(int dir, const std::string& name, ByteView bytes,
                                      const ReplaceOptions& options);

}  // namespace base
