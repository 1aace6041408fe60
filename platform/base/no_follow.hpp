#pragma once
// Reaching directories and files without following a symbolic link anywhere on the way, and
// the ownership checks that go with it: every step is an openat with O_NOFOLLOW from the
// descriptor of the step before, so a link swapped in after a check is refused as well.
//
//   auto dir = base::walk_no_follow("/home/u/.config/app", {.create_from = 3});
//   if (dir) { auto ok = base::secure_dir(dir->get()); }

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/fs_error.hpp"
#include "platform/base/owned_fd.hpp"

namespace base {

// The names of `path` below its root, without the empty name a trailing slash leaves.
std::vector<std::string> path_components(const std::filesystem::path& path);

// A name one step can take: not empty, not "." or "..", no NUL byte.
bool is_plain_name(std::string_view name);

struct WalkOptions {
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  // Missing components at this index or later are made with mode 0700 (0: all of them).
  std::size_t create_from = kNever;
  // Directories on the way are opened with O_PATH (searchable is enough); the last one is
  // always opened for reading.
  bool search_only_on_the_way = false;
  // Called with each opened directory and how many components are walked so far; a failure
  // ends the walk with that failure.
  std::function<FsStatus(int dir, std::size_t walked)> on_dir;
};

// Opens the directories `names` one below the other, starting from `start`, which is returned
// when `names` is empty. Rule error for a name that is not plain; otherwise the failed call's
// errno (a symbolic link gives ELOOP or ENOTDIR, a missing one that may not be made ENOENT).
[[nodiscard]] FsResult<OwnedFd> walk_from(OwnedFd start, const std::vector<std::string>& names,
                                          const WalkOptions& options);

// walk_from "/" over the components of the absolute `path`; rule error for a relative one.
[[nodiscard]] FsResult<OwnedFd> walk_no_follow(const std::filesystem::path& path,
                                               const WalkOptions& options);

// The open file is a regular file of the effective user, with one link when `single_link` (so
// no other name reaches it). Rule error otherwise; stat error when fstat fails.
[[nodiscard]] FsStatus check_owned_file(int fd, bool single_link);

// The open directory belongs to the effective user; its mode is forced to 0700 when it differs
// and checked again. Rule error for another owner or a mode that does not stick.
[[nodiscard]] FsStatus secure_dir(int fd);

// Sets the permission bits of the open file to `mode` when they differ; chmod or stat error.
[[nodiscard]] FsStatus force_mode(int fd, mode_t mode);

// Whether `name` in `dir` may be replaced: absent, or a regular file of the effective user (not
// followed). Rule error for a name that is not plain or an entry of another kind or owner.
[[nodiscard]] FsStatus check_replaceable(int dir, const std::string& name);

}  // namespace base
