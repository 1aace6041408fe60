#pragma once
// The wire format of the control socket: newline-delimited compact JSON. A request line
// carries {id, token, method, params, timeoutMs, actor}; a reply is {"data", "id", "ok": true}
// or {"error": {"code", "message", "retryAfterMs"?}, "id", "ok": false}. These functions are
// pure and thread-safe; the socket work lives in server.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/json.hpp"

namespace quillmere::control::protocol {

inline constexpr std::size_t kMaxLine = 262144;  // bytes of JSON before the newline
inline constexpr std::size_t kMaxFrame = 262144;
inline constexpr std::uint64_t kDefaultTimeoutMs = 5000;
inline constexpr std::uint64_t kBusyRetryMs = 200;

// {"ok": false, "error": {"code", "message": code}}, plus retryAfterMs 200 for "busy".
base::Json failure(std::string_view code);

// Whether a JavaScript reply may carry `code` (the 13 codes a client understands).
bool is_allowed_code(std::string_view code);

// A JavaScript reply turned into a reply body: only ok/data, or an allowed error code with an
// optional string message and non-negative integer retryAfterMs, survive; anything else is
// "internal_error".
base::Json normalize(base::Json payload);

// The reply with "id" set, serialised, with its newline. A reply longer than kMaxFrame becomes
// "frame_too_large" with the same id (and with id null if even that is too long).
std::string encode_frame(const base::Json& id, base::Json reply);

// A request line's fields, read leniently; the server applies its checks in order.
struct Request {
  base::Json id;                     // null when absent
  std::optional<std::string> token;  // only when a string
  base::Json method;                 // as given (null when absent)
  base::Json params;                 // {} when absent; an explicit null stays null
  std::optional<base::Json> timeout_ms;
  std::string actor;  // "" when absent or not a string
};

// A line (without its newline) that is not JSON gives "invalid_params"; JSON that is not an
// object gives a Request without a token (so it is answered "unauthorized").
std::variant<Request, std::string> parse_line(std::string_view line);

// A valid method name, or nullopt ("invalid_params").
std::optional<std::string> method_of(const Request& request);

// The effective timeout: 5000 when absent, else an integer of at least 1; nullopt otherwise.
std::optional<std::uint64_t> timeout_of(const Request& request);

}  // namespace quillmere::control::protocol
