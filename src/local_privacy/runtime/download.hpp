#pragma once
// The runtime's one way to the network: a single HTTPS GET streamed into a buffer or a file,
// with a hard size limit, cancellation through the install job and, for the archive, progress
// events and HTTPS-only redirects.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/local_privacy/runtime/feed.hpp"
#include "src/local_privacy/runtime/job.hpp"

namespace quillmere::local_privacy::runtime::download {

inline constexpr const char* kArchiveFileName = "component.tar.gz.part";

// Where a fetch puts the body: a growing buffer, or an open writable descriptor.
using Sink = std::variant<base::Bytes*, int>;

// GETs `url` (must start with "https://") into `sink`, refusing more than `limit` bytes. With a
// version: sends "downloading" progress (at most one per 100 ms, the first block always) and
// follows https redirects; without: follows none. Errors: "invalid_url", "cancelled" (noticed
// within about 100 ms), "size_mismatch", "download_failed", "no_storage" (a file write).
// Blocks a worker thread.
[[nodiscard]] base::Status fetch(const std::string& url, Sink sink, std::uint64_t limit,
                                 const Job& job, const std::optional<std::string>& version);

// Downloads the release's archive into attempt/"component.tar.gz.part" (created exclusively,
// 0600). Errors: those of `fetch`, "no_storage" when the file exists or cannot be made, and
// "component_invalid" from the feed base.
[[nodiscard]] base::Status archive(const std::filesystem::path& attempt, const Release& release,
                                   const Job& job);

}  // namespace quillmere::local_privacy::runtime::download
