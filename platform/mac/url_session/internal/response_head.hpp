#pragma once
// The header block of one HTTP response, collected from the lines libcurl hands over: a
// status line ("HTTP/1.1 200 OK", "HTTP/2 200"), fields, and the empty line that ends the
// block. Interim (1xx) blocks are dropped when the next status line arrives. Bounded: fields
// past kMaxFields are ignored (libcurl itself bounds each line).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mac/url_session/request.hpp"

namespace mac::url::internal {

class ResponseHead {
 public:
  static constexpr std::size_t kMaxFields = 1000;

  // Takes one line, with or without its CRLF. True when it completed a final (status 200 or
  // more) header block; lines after that are ignored (trailers).
  bool feed(std::string_view line);

  int status() const { return status_; }  // 0 until a well-formed status line
  const HeaderList& headers() const { return headers_; }
  bool complete() const { return complete_; }

 private:
  int status_ = 0;
  HeaderList headers_;
  bool complete_ = false;
};

// The Content-Length field as a decimal count, or -1 when it is absent or not only digits.
std::int64_t content_length(const Response& response);

}  // namespace mac::url::internal
