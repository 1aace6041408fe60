#pragma once
// Error codes of the background media class and its player.

#include "platform/base/errors.hpp"

namespace quillmere::media::errors {

// `play`: the request has no string "url".
inline constexpr base::ErrorCode kMissingUrl{"missing_url"};
// `play`: a local file that does not exist or is not a regular file.
inline constexpr base::ErrorCode kMissingFile{"missing_file"};
// `play`: a remote URL that the URL rule or the URL parser refuses.
inline constexpr base::ErrorCode kInvalidUrl{"invalid_url"};
// `play`: "kind" is not exactly "audio" or "video".
inline constexpr base::ErrorCode kInvalidKind{"invalid_kind"};
// Player start: a header value that is not a string.
inline constexpr base::ErrorCode kInvalidHeaders{"invalid_headers"};
// The media frameworks or one of their classes are not available.
inline constexpr base::ErrorCode kMediaUnavailable{"media_unavailable"};
// "play", "activateSession": the arguments are not a JSON object.
using base::errors::kInvalidRequest;
// "activateSession": not available on this platform.
inline constexpr base::ErrorCode kUnsupported{"unsupported"};
// An action that needs a current playback found none.
inline constexpr base::ErrorCode kNoSession{"no_session"};
// `seek`: a position that is not a finite number at or above zero.
inline constexpr base::ErrorCode kBadPosition{"bad_position"};
// `setRate`: a rate that is not a finite number in (0, 4].
inline constexpr base::ErrorCode kBadRate{"bad_rate"};
// "updateNowPlaying": the information is not a JSON object.
inline constexpr base::ErrorCode kBadInfo{"bad_info"};
// The code of every "error" event: the item failed to play.
inline constexpr base::ErrorCode kPlaybackFailed{"playback_failed"};

}  // namespace quillmere::media::errors
