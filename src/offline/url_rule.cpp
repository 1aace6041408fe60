#include "src/offline/url_rule.hpp"

#include "platform/base/utf8.hpp"

namespace quillmere::offline {
namespace {

bool clean_characters(std::string_view url) {
  std::size_t pos = 0;
  while (pos < url.size()) {
    const auto c = base::decode_utf8_at(url, pos);
    if (!c || *c == U' ' || *c == U'\\' || base::is_control_char(*c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool valid_url(std::string_view url, bool allow_loopback_http) {
  if (!clean_characters(url)) {
    return false;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return false;
  }
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("%@") != std::string_view::npos) {
    return false;
  }
  if (scheme == "https") {
    return true;
  }
  if (scheme == "http" && allow_loopback_http) {
    const std::string_view host = authority.substr(0, authority.find(':'));
    return host == "127.0.0.1" || host == "localhost";
  }
  return false;
}

}  // namespace quillmere::offline
