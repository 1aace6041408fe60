#pragma once
// Accepting a finished download body: the status and range checks, the size and checksum
// checks, and the move into place through "<destination>.part".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/mac/url_session/request.hpp"
#include "src/offline/body_digest.hpp"
#include "src/offline/tasks.hpp"

namespace quillmere::apple_offline {

// Whether a 206 answer holds the whole body: `content_range` must read exactly
// "bytes 0-L/T" (RFC 9110 §14.4) with decimal L and T, L + 1 == size and T == size. Pure.
bool covers_whole_body(const std::optional<std::string>& content_range, std::uint64_t size);

// Completes a move that failed with EXDEV by copying `from` to `to` and deleting `from`; the
// result of the copy or the delete. Any other rename result is returned unchanged.
std::error_code copy_across_volumes(const std::filesystem::path& from,
                                    const std::filesystem::path& to, std::error_code renamed);

// Lower-case hex SHA-256 of the file, read in 256 KiB pieces; `keep_going` is asked before each
// piece is added and a false answer stops with nullopt. Fails "storage_error".
[[nodiscard]] base::Result<std::optional<std::string>> hash_file(
    const std::string& path, const std::function<bool()>& keep_going);

// Whether a digest matches the expected text, ASCII letter case ignored. Pure.
bool digest_matches(std::string_view digest, std::string_view expected);

// The finish step of one attempt: checks `response` and the body at `location`, stages it,
// hashes it and renames it into place with the "completed" event, or ends the job with
// "failed". Stops silently when the job's entry goes away meanwhile. `digest`, when it followed
// the whole body as it arrived, gives the hash without reading the file again. Delegate queue.
void finish(const Job& job, const std::optional<mac::url::Response>& response,
            const std::filesystem::path& location, BodyDigest* digest = nullptr);

}  // namespace quillmere::apple_offline
