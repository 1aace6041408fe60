#pragma once
// Where a screenshot goes: its directory secured and opened first, the bytes then replaced
// atomically through that handle.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/control/io_error.hpp"

namespace quillmere::control {

// A screenshot's target and an open handle on its directory.
struct ShotOutput {
  std::string path;
  Fd dir;
};

// A saved screenshot: its path and the SHA-256 of its bytes (64 lower-case hex digits).
struct SavedShot {
  std::string path;
  std::string sha256;
};

// Secures and opens the directory of `target` (creating it). When the target lies inside
// `data_dir`/ui-control/shots, "ui-control" and "shots" are forced to 0700 and must be the
// user's own. The directory must be writable and searchable. Every failure: "invalid_params".
[[nodiscard]] base::Result<ShotOutput> prepare_shot_dir(
    const std::filesystem::path& target, const std::optional<std::filesystem::path>& data_dir);

// Hashes `png` and writes it atomically to the prepared target. "invalid_params" for a rule
// error, "internal_error" for any other failure. Any thread (the screenshot thread).
[[nodiscard]] base::Result<SavedShot> save_shot(ShotOutput output, base::ByteView png);

}  // namespace quillmere::control
