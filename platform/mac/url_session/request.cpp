#include "platform/mac/url_session/request.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"

namespace mac::url {
namespace {

bool is_token(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

bool Request::set_value(std::string_view value, std::string_view field) {
  if (!is_token(field) ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return false;
  }
  remove_value(field);
  headers_.emplace_back(std::string(field), std::string(value));
  return true;
}

void Request::remove_value(std::string_view field) {
  std::erase_if(headers_, [&](const auto& h) { return base::ascii_iequals(h.first, field); });
}

std::optional<std::string> Request::value_for(std::string_view field) const {
  for (const auto& [name, value] : headers_) {
    if (base::ascii_iequals(name, field)) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Response::value_for(std::string_view field) const {
  std::optional<std::string> joined;
  for (const auto& [name, value] : headers) {
    if (base::ascii_iequals(name, field)) {
      joined = joined ? *joined + ", " + value : value;
    }
  }
  return joined;
}

}  // namespace mac::url
