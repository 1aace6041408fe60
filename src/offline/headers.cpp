#include "src/offline/headers.hpp"

#include <algorithm>
#include <array>

#include "platform/base/ascii.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"
#include "src/offline/errors.hpp"

namespace quillmere::offline {
namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHeaderNameBytes) {
    return false;
  }
  const bool charset = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  // Fields that framing or the proxy own: a caller must not be able to rewrite them.
  static constexpr std::array<std::string_view, 5> kReserved = {
      "host", "connection", "content-length", "transfer-encoding", "proxy-authorization"};
  const std::string lower = base::ascii_lower(name);
  return charset && std::find(kReserved.begin(), kReserved.end(), lower) == kReserved.end();
}

bool valid_value(std::string_view value) {
  if (value.size() > kMaxHeaderValueBytes) {
    return false;
  }
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto c = base::decode_utf8_at(value, pos);
    if (!c || base::is_control_char(*c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<HeaderMap> headers(const std::optional<std::string>& json_text) {
  if (!json_text) {
    return HeaderMap{};
  }
  auto parsed = base::parse_json_strict(*json_text);
  if (!parsed || !parsed->is_object() || parsed->size() > kMaxHeaders) {
    return base::fail(errors::kBadHeaders);
  }
  HeaderMap map;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string() || !valid_name(name) ||
        !valid_value(value.get_ref<const std::string&>())) {
      return base::fail(errors::kBadHeaders, "header " + name);
    }
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

}  // namespace quillmere::offline
