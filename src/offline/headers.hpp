#pragma once
// The request-header rule shared by the offline and media classes.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::offline {

// Header name to value, ordered by the bytes of the name; names keep their spelling.
using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderNameBytes = 80;
inline constexpr std::size_t kMaxHeaderValueBytes = 8192;

// Parses the optional JSON text of request headers (absent counts as "{}"). The text must be
// one JSON object (a repeated name is refused) of at most 32 string values; each name is 1 to
// 80 bytes of A-Z, a-z, 0-9, "-" and "_" and, in any letter case, none of "host",
// "connection", "content-length", "transfer-encoding", "proxy-authorization"; each value is at
// most 8192 bytes without control characters (the tab included). Any failure is
// "bad_headers". "Authorization" passes here; the transfer decides where it may go.
// Pure; any thread.
[[nodiscard]] base::Result<HeaderMap> headers(const std::optional<std::string>& json_text);

}  // namespace quillmere::offline
