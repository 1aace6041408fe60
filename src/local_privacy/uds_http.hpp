#pragma once
// A small HTTP/1.1 client for the helper's Unix-domain socket: one-shot requests answered as
// a JSON response object, and server-sent-event streams whose events go to
// local_privacy::EVENTS ("sseOpen", "sseEvent", "sseError", then exactly one "sseClosed").
// One request per connection ("Connection: close"); only "/api/" paths, four methods and a
// short list of request headers pass.

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/local_privacy/uds_request.hpp"

namespace quillmere::local_privacy {

inline constexpr std::size_t kResponseBodyLimit = 134217728;  // 128 MiB
inline constexpr std::size_t kErrorBodyLimit = 65536;

// Sends one request and answers {"status", "headers", "body", "isBase64", "contentType"}. Any
// HTTP status is a success; every other failure is an error. Blocks; worker threads only.
[[nodiscard]] base::Result<base::Json> request(const base::Json& req);

// Registers the stream req["streamId"] and starts its thread; everything else is checked and
// reported on that thread through events. Fails "invalid_stream" or "duplicate_stream".
// Does not block; any thread.
[[nodiscard]] base::Status subscribe(const base::Json& req);

// Cancels the stream with this identifier (every stream when none) and shuts its socket
// down; its thread then ends with "sseClosed" reason "cancelled". Never fails or blocks.
void close_streams(const std::optional<std::string>& stream_id);

}  // namespace quillmere::local_privacy
