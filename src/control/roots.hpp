#pragma once
// Where the control server keeps its files, and the rules for reaching them: every path is
// walked one component at a time without following symbolic links; directories that hold
// state must belong to the effective user with mode 0700, and only regular files of the
// effective user are ever replaced or removed. Callable from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/bytes.hpp"
#include "src/control/io_error.hpp"

namespace quillmere::control {

// The state directory and the temporary root.
struct Roots {
  std::filesystem::path state;  // $HOME/.config/quillmere/ui-control
  std::filesystem::path temp = "/tmp";

  // HOME when set and not empty, else the password entry of the real user id. Creates
  // nothing. Rule error when neither gives a home directory.
  [[nodiscard]] static IoResult<Roots> system();

  // "ctl-{pid}.sock" in the state directory when that path is at most 95 bytes; otherwise in
  // /tmp/qlm-ui-{euid}, which is walked (secured to 0700, created when `create`).
  [[nodiscard]] IoResult<std::filesystem::path> socket(std::uint32_t pid, bool create) const;

  std::filesystem::path recordings() const { return state / "recordings"; }
};

// Where a path under the temporary root must be walked. The root's "tmp" is a real directory
// here, so paths are walked as they are.
std::filesystem::path temp_path_rule(const std::filesystem::path& path);

// Opens the absolute directory `path` without following a symbolic link anywhere on it.
// Missing components are made with mode 0700 when `create`. Each walked directory equal to one
// of `secure` must be owned by the effective user and is forced to mode 0700. Rule error for a
// relative path, "." or "..", a NUL byte, or a secured directory of another user; a system
// error for a refused open (a symbolic link gives ELOOP or ENOTDIR).
[[nodiscard]] IoResult<Fd> walk_dir(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& secure, bool create);

// The file name of `target` for use relative to `dir` (the handle of its parent), after
// checking that the entry is absent or a regular file of the effective user. Rule error for a
// target without a last normal component, a NUL byte, or an unacceptable entry.
[[nodiscard]] IoResult<std::string> validate_target(int dir, const std::filesystem::path& target);

// Replaces `target` (inside `dir`) with `bytes`: a 0600 temporary in the same directory (named
// by base::temp_name), written, fsynced and renamed over the target. On failure the temporary
// is removed and the previous target is untouched. The directory is not fsynced.
[[nodiscard]] IoStatus atomic_write(int dir, const std::filesystem::path& target,
                                    base::ByteView bytes);

// Removes `path` when it is the effective user's socket (`socket`) or regular file. A missing
// entry counts as removed; any other kind or owner is a rule error. Never follows a link.
[[nodiscard]] IoStatus remove_owned(const std::filesystem::path& path, bool socket);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string token();

}  // namespace quillmere::control
