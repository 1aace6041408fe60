#pragma once
// `BackgroundMedia`: plays one audio or video stream natively (an https URL with optional
// request headers, or a file in the offline storage). Every function but `onEvent` is
// asynchronous; the engine thread checks the arguments, then each call is routed: to the media
// fake when the fake switch is set, otherwise to the main-thread dispatcher.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/function_table.hpp"

namespace quillmere::media {

framework::ClassEntry background_media_class();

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

// Routes one action: the media fake answers when the fake switch is set (on the calling
// thread); otherwise the dispatcher runs on the main thread and this suspends until it has
// answered ("unavailable" when that work is dropped). Engine thread.
asio::awaitable<base::Result<base::Json>> run(std::string_view action, const base::Json& args);

}  // namespace quillmere::media
