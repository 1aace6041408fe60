#pragma once
// The download URL rule shared by the offline and media classes.

#include <string_view>

namespace quillmere::offline {

// True when `url` is an "https" URL, or (only with `allow_loopback_http`) an "http" URL whose
// host is exactly "127.0.0.1" or "localhost" with any port. Refused anywhere in the text:
// spaces, backslashes, control characters (U+0000..U+001F, U+007F..U+009F) and invalid UTF-8;
// in the authority (after "://", up to the first "/", "?" or "#"): emptiness, "%" and "@".
// Schemes compare byte for byte, so "HTTPS" is refused. Callers map false to "invalid_url".
// Pure; any thread.
bool valid_url(std::string_view url, bool allow_loopback_http);

}  // namespace quillmere::offline
