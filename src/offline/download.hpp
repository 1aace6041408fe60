#pragma once
// The request of `OfflineNative.startDownload`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/offline/headers.hpp"

namespace quillmere::offline {

inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{1} << 31;

// The fields as the caller gave them. Given as a JSON object with exactly these camelCase keys
// (optional ones may be absent or null), or as an array of the values in this order: the first
// seven present (null for an absent optional), the eighth may be left out.
struct DownloadRequest {
  std::string download_id;                     // "downloadId"
  std::string url;                             // "url"
  std::optional<std::string> login_url;        // "loginUrl"
  std::string dest_path;                       // "destPath"
  std::uint64_t max_bytes = 0;                 // "maxBytes"
  std::optional<std::string> expected_sha256;  // "expectedSha256"
  std::optional<std::string> headers_json;     // "headersJson"
  bool allow_loopback_http = false;            // "allowLoopbackHttp"
};

// A request after every check: the destination resolved and the headers parsed; the text of
// "headersJson" is not kept.
struct Download {
  std::string download_id;
  std::string url;
  std::optional<std::string> login_url;
  std::string destination;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> expected_sha256;
  HeaderMap headers;
  bool allow_loopback_http = false;
};

// Reads the shape only: a value that is neither form, a missing required field, a value of the
// wrong type (a "maxBytes" that is not an exact unsigned integer) or an unknown key fails with
// "invalid_request". Pure; any thread.
[[nodiscard]] base::Result<DownloadRequest> decode_download(const base::Json& value);

// Every check of `startDownload` in its order: shape ("invalid_request"), the URL rule for
// "url" and "loginUrl" ("invalid_url"), the id, size range and checksum form
// ("invalid_request"), the destination by the path rule with the root refused ("no_storage",
// "invalid_path") and the header rule ("bad_headers"). Reads the fake switch and the file
// system through the path rule; any thread.
[[nodiscard]] base::Result<Download> validate_download(
    const base::Json& value, const std::optional<std::filesystem::path>& data_dir);

}  // namespace quillmere::offline
