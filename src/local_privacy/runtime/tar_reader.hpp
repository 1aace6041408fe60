#pragma once
// A streaming reader of POSIX (ustar, pax) and GNU tar archives that exposes what the
// archive checks need: each entry's folded path, type, size, raw 512-byte header, and the pax
// global headers as entries of their own.
//
// pax local headers ("x") and GNU long names ("L") and long link names ("K") are folded into
// the entry that follows them (their "path", "linkpath" and "size"). Headers are checksummed;
// numbers may be octal or GNU base-256. The archive ends at a zero block or at the end of the
// stream on a header boundary.
//
//   TarReader tar(read_fn);
//   while (auto e = tar.next()) { if (!*e) break; ... tar.read_data(buffer) ... }

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace quillmere::local_privacy::runtime {

inline constexpr std::size_t kTarBlock = 512;
// Extended headers (pax records, GNU long names) larger than this are refused: they are held
// in memory whole.
inline constexpr std::uint64_t kMaxTarExtension = 1u << 20;

struct TarEntry {
  std::array<std::uint8_t, kTarBlock> header{};  // the entry's own header block, as read
  std::string path;                              // name with prefix and extensions applied
  std::string link_path;
  char type = '0';  // the type flag; NUL reads as '0'
  std::uint64_t size = 0;
};

// Errors of the reader: "tar_truncated" (the stream ended inside a header or data),
// "tar_bad_header" (checksum, number field or extension record), "tar_too_large" (an extension
// above kMaxTarExtension), and the source's own errors.
class TarReader {
 public:
  // `read` fills a prefix of the span and returns its length; 0 means the end of the stream.
  using Source = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;
  explicit TarReader(Source read) : read_(std::move(read)) {}

  // The next entry (skipping the rest of the current one's data), or nullopt at the end.
  [[nodiscard]] base::Result<std::optional<TarEntry>> next();
  // Up to out.size() bytes of the current entry's data; 0 when it is used up.
  [[nodiscard]] base::Result<std::size_t> read_data(std::span<std::uint8_t> out);

 private:
  base::Status read_exact(std::span<std::uint8_t> out);
  base::Status skip(std::uint64_t bytes);
  base::Result<std::string> read_extension(std::uint64_t size);

  Source read_;
  std::uint64_t data_left_ = 0;  // of the current entry
  std::uint64_t padding_ = 0;    // after the current entry's data
  bool ended_ = false;
};

// The records of a pax extended header ("%d %s=%s\n" each), in order; "tar_bad_header" when a
// record is malformed.
[[nodiscard]] base::Result<std::vector<std::pair<std::string, std::string>>> parse_pax_records(
    std::string_view data);

// The permission field of a header (octal); "tar_bad_header" when unreadable.
[[nodiscard]] base::Result<std::uint32_t> header_mode(
    std::span<const std::uint8_t, kTarBlock> header);

}  // namespace quillmere::local_privacy::runtime
