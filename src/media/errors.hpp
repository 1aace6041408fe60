#pragma once
// Error codes of the background media class and its player.

namespace quillmere::media::errors {

// `play`: the request has no string "url".
inline constexpr const char* kMissingUrl = "missing_url";
// `play`: a local file that does not exist or is not a regular file.
inline constexpr const char* kMissingFile = "missing_file";
// `play`: a remote URL that the URL rule or the URL parser refuses.
inline constexpr const char* kInvalidUrl = "invalid_url";
// `play`: "kind" is not exactly "audio" or "video".
inline constexpr const char* kInvalidKind = "invalid_kind";
// Player start: a header value that is not a string.
inline constexpr const char* kInvalidHeaders = "invalid_headers";
// The media frameworks or one of their classes are not available.
inline constexpr const char* kMediaUnavailable = "media_unavailable";
// "play", "activateSession": the arguments are not a JSON object.
inline constexpr const char* kInvalidRequest = "invalid_request";
// "activateSession": not available on this platform.
inline constexpr const char* kUnsupported = "unsupported";
// An action that needs a current playback found none.
inline constexpr const char* kNoSession = "no_session";
// `seek`: a position that is not a finite number at or above zero.
inline constexpr const char* kBadPosition = "bad_position";
// `setRate`: a rate that is not a finite number in (0, 4].
inline constexpr const char* kBadRate = "bad_rate";
// "updateNowPlaying": the information is not a JSON object.
inline constexpr const char* kBadInfo = "bad_info";
// The code of every "error" event: the item failed to play.
inline constexpr const char* kPlaybackFailed = "playback_failed";

}  // namespace quillmere::media::errors
