#pragma once
// Where a recording goes: a hidden temporary in the verified target directory, published by
// rename once the finished file has been checked and hashed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/control/io_error.hpp"
#include "src/control/roots.hpp"

namespace quillmere::control {

// A recording's way to its final path: the writer writes a hidden temporary file in the
// verified target directory, which is published by rename only after the finished file has
// been checked and hashed. Releasing it removes the temporary name.
class RecordingOutput {
 public:
  struct Published {
    std::string sha256;
    std::uint64_t bytes = 0;
  };

  // Final path = `out_path`, or recordings/rec-YYYYMMDD-HHMMSS-{16 hex}.mp4 in the state
  // directory; its directory is walked (state and recordings directories secured), and the
  // target checked. No file is created yet.
  [[nodiscard]] static IoResult<RecordingOutput> prepare(
      const Roots& roots, const std::optional<std::filesystem::path>& out_path);

  RecordingOutput(RecordingOutput&&) noexcept = default;
  RecordingOutput& operator=(RecordingOutput&&) noexcept;
  ~RecordingOutput();

  // Opens the temporary file the writer created (regular, one link, own) and keeps it.
  [[nodiscard]] IoStatus pin();

  // Hashes the pinned file in 64 KiB chunks, re-checks file and directory, fsyncs and renames
  // it onto the final name. Timed-out error when `expired` is set during the read or before
  // the rename; rule error for an empty, truncated, relinked or replaced file or a moved
  // directory.
  [[nodiscard]] IoResult<Published> publish(const std::atomic<bool>& expired);

  const std::filesystem::path& final_path() const { return final_path_; }
  // The path to hand the writer. It goes through this object's directory handle
  // ("/proc/self/fd/{fd}/" and a base::temp_name of the final name ending ".tmp.mp4"), so it
  // reaches exactly the directory that was verified; it is valid in this process while the
  // object lives.
  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::string& temp_name() const { return temp_name_; }

 private:
  RecordingOutput() = default;
  void release();

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::string temp_name_;
  Fd dir_;
  Fd pinned_;
};

}  // namespace quillmere::control
