#include "src/offline/origin.hpp"

#include "platform/base/ascii.hpp"

namespace quillmere::attachment {

std::optional<Origin> origin(const mac::url::Url& url) {
  if (!url.host() || url.scheme().empty()) {
    return std::nullopt;
  }
  Origin o{base::ascii_lower(url.scheme()), base::ascii_lower(*url.host()), 0};
  if (url.port()) {
    o.port = *url.port();
  } else {
    o.port = o.scheme == "https" ? 443 : 80;
  }
  return o;
}

bool same_origin(const mac::url::Url& a, const mac::url::Url& b) {
  if (b.user() || b.password()) {
    return false;
  }
  const auto oa = origin(a);
  const auto ob = origin(b);
  return oa && ob && *oa == *ob;
}

bool matches_target(const mac::url::Url& url, std::string_view target) {
  const auto t = mac::url::Url::parse(target);
  if (!t) {
    return false;
  }
  return same_origin(*t, url) && t->path() == url.path() && !url.query() && !url.fragment();
}

}  // namespace quillmere::attachment
