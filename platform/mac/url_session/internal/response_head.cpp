#include "platform/mac/url_session/internal/response_head.hpp"

#include <charconv>

namespace mac::url::internal {
namespace {

// RFC 9110 §5.6.3 optional white space, plus the line's CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int parse_status(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    return 0;
  }
  const std::string_view code = line.substr(space + 1, 3);
  int status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (error != std::errc() || end != code.data() + 3 || status < 100) {
    return 0;
  }
  return status;
}

}  // namespace

bool ResponseHead::feed(std::string_view raw) {
  if (complete_) {
    return false;
  }
  const std::string_view line = trim(raw);
  if (line.substr(0, 5) == "HTTP/") {
    status_ = parse_status(line);
    headers_.clear();
    return false;
  }
  if (line.empty()) {
    complete_ = status_ >= 200;
    return complete_;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && headers_.size() < kMaxFields) {
    headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  }
  return false;
}

std::int64_t content_length(const Response& response) {
  const auto text = response.value_for("Content-Length");
  if (!text || text->empty()) {
    return -1;
  }
  std::int64_t n = -1;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (error != std::errc() || end != text->data() + text->size() || n < 0) {
    return -1;
  }
  return n;
}

}  // namespace mac::url::internal
