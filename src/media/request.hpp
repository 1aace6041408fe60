#pragma once
// The engine-thread checks of the background media class's arguments, before anything is
// routed. Kept apart from the class so that they can be fuzzed without the framework.

#include <filesystem>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::media {

// The checks of `play` in order: a string "url" ("missing_url"); a local file resolved in the
// offline storage ("no_storage", "invalid_path", and "missing_file" unless headless) and put
// back into "url" as an absolute path, or else an https URL ("invalid_url"); "kind" "audio" or
// "video" ("invalid_kind"); any "headers" member through the header rule ("bad_headers").
// Returns the request to route. Engine thread (reads the file system for local files).
[[nodiscard]] base::Result<base::Json> check_play(
    base::Json req, const std::optional<std::filesystem::path>& data_dir);

// `seek`: finite and not below zero ("bad_position"); negative zero counts as zero.
[[nodiscard]] base::Result<double> check_position(double position_sec);
// `setRate`: finite, above 0 and at most 4 ("bad_rate").
[[nodiscard]] base::Status check_rate(double rate);

}  // namespace quillmere::media
