#pragma once
// Origins of URLs (RFC 6454 §4) as the offline downloads compare them: for redirects of a
// download and for the attachment login.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/mac/url_session/url.hpp"

namespace quillmere::attachment {

struct Origin {
  std::string scheme;  // ASCII lower case
  std::string host;    // ASCII lower case
  std::uint16_t port = 0;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Absent without a host; otherwise the lower-cased scheme and host and the explicit port,
// else 443 for "https" and 80 for every other scheme. Pure; any thread.
std::optional<Origin> origin(const mac::url::Url& url);

// Whether both have the same origin. False when `b` carries a user name or a password (only
// `b` is checked) or when either has no origin. Pure; any thread.
bool same_origin(const mac::url::Url& a, const mac::url::Url& b);

// Whether `url` is exactly the place `target` names: same origin (the target as `a`), equal
// paths, and no query or fragment on `url`. False when `target` does not parse. Pure.
bool matches_target(const mac::url::Url& url, std::string_view target);

}  // namespace quillmere::attachment
