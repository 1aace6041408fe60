#pragma once
// The request side of the helper-socket client: validation of a request object and the exact
// request text sent. Only "/api/" paths, four methods and a short list of headers pass. Pure.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy {

// A validated request, ready to be sent.
struct PreparedRequest {
  std::string socket_path;
  std::string head;  // request line and header lines, each ending CRLF, without the blank line
  std::string body;
  std::chrono::milliseconds timeout{15000};
};

// Validates `req` and builds the request text; `stream` selects the event-stream form (GET,
// bearer token, Accept: text/event-stream). Fails "invalid_request" with the reason in the
// detail. Pure.
[[nodiscard]] base::Result<PreparedRequest> prepare_request(const base::Json& req, bool stream);

// RFC 3986 percent encoding of everything but unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace quillmere::local_privacy
