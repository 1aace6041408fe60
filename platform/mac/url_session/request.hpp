#pragma once
// Requests and responses of URL sessions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/mac/url_session/url.hpp"

namespace mac::url {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request. Header names compare without regard to ASCII case.
class Request {
 public:
  explicit Request(Url url) : url_(std::move(url)) {}

  const Url& url() const { return url_; }
  void set_url(Url url) { url_ = std::move(url); }

  // "GET" unless set; a body is sent only for methods other than GET and HEAD.
  const std::string& method() const { return method_; }
  void set_method(std::string method) { method_ = std::move(method); }
  const base::Bytes& body() const { return body_; }
  void set_body(base::Bytes body) { body_ = std::move(body); }

  // Whether the session's cookie store is used: cookies sent from it and stored into it from
  // responses. On unless turned off.
  bool should_handle_cookies() const { return handle_cookies_; }
  void set_should_handle_cookies(bool on) { handle_cookies_ = on; }

  // The idle time-out of this request; the session's when absent.
  const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sets a field, replacing every value of the same name (any case). Refused (false, request
  // unchanged) when the name is not an RFC 9110 §5.6.2 token or the value holds CR, LF or NUL,
  // which would let it forge further header lines.
  bool set_value(std::string_view value, std::string_view field);
  // Removes every value of the field (any case).
  void remove_value(std::string_view field);
  // The value of a field (any case), or nullopt.
  std::optional<std::string> value_for(std::string_view field) const;
  const HeaderList& headers() const { return headers_; }

 private:
  Url url_;
  std::string method_ = "GET";
  base::Bytes body_;
  bool handle_cookies_ = true;
  std::optional<std::chrono::milliseconds> timeout_;
  HeaderList headers_;  // a replaced field moves to the end
};

// One HTTP response as received (the final one of a task, or a redirecting one).
struct Response {
  Url url;  // the URL that answered
  int status_code = 0;
  HeaderList headers;                         // as received, in order
  std::int64_t expected_content_length = -1;  // Content-Length, -1 when unknown

  // The value of a field (any case); repeated fields joined by ", " (RFC 9110 §5.3).
  std::optional<std::string> value_for(std::string_view field) const;
};

}  // namespace mac::url
