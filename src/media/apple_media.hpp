#pragma once
// The main-thread action dispatcher of the background media class: loads the media frameworks
// once per process and runs each action against the current playback.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::apple_media {

// Runs one action ("play", "activateSession", "stop", "deactivateSession", "getState", "seek",
// "pause", "resume", "setRate", "updateNowPlaying") with its JSON arguments and answers its
// result (null for most; the snapshot or {"playing": false} for "getState"). Errors:
// "media_unavailable", "invalid_request", "invalid_url", "invalid_headers", "unsupported",
// "no_session", "bad_position", "bad_rate", "bad_info"; an unknown action is
// "invalid_request". Main thread only.
[[nodiscard]] base::Result<base::Json> run(std::string_view action, const base::Json& args);

// Whether both media frameworks opened; computed on the first call and never again. Main
// thread (the first "play" or "activateSession").
bool loaded();

// The id of the current playback, if any (for diagnostics and tests). Main thread only.
std::optional<std::uint64_t> current_session_id();

}  // namespace quillmere::apple_media
