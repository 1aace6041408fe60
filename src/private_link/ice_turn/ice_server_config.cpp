#include "src/private_link/ice_turn/ice_server_config.hpp"

#include "src/private_link/ice_turn/errors.hpp"

namespace quillmere::private_link::ice_turn {

namespace {

base::Result<std::vector<std::string>> read_urls(const base::Json& value) {
  if (!value.is_array() || value.empty()) {
    return base::fail(errors::kInvalidRequest, "urls must be a non-empty array of strings");
  }
  std::vector<std::string> urls;
  for (const auto& url : value) {
    if (!url.is_string()) {
      return base::fail(errors::kInvalidRequest, "urls must hold strings");
    }
    urls.push_back(url.get<std::string>());
  }
  return urls;
}

base::Result<std::optional<std::string>> read_optional_text(const base::Json& value,
                                                            const char* name) {
  if (value.is_null()) {
    return std::optional<std::string>();
  }
  if (!value.is_string()) {
    return base::fail(errors::kInvalidRequest, std::string(name) + " must be a string or null");
  }
  return std::optional<std::string>(value.get<std::string>());
}

base::Result<IceServerConfig> from_parts(const base::Json& urls, const base::Json& username,
                                         const base::Json& credential) {
  IceServerConfig config;
  auto u = read_urls(urls);
  if (!u) {
    return base::fail(u.error());
  }
  auto name = read_optional_text(username, "username");
  if (!name) {
    return base::fail(name.error());
  }
  auto secret = read_optional_text(credential, "credential");
  if (!secret) {
    return base::fail(secret.error());
  }
  config.urls = std::move(*u);
  config.username = std::move(*name);
  config.credential = std::move(*secret);
  return config;
}

}  // namespace

base::Result<IceServerConfig> parse_ice_server_config(const base::Json& value) {
  static const base::Json kNull;
  if (value.is_object()) {
    auto field = [&value](const char* key) -> const base::Json& {
      auto it = value.find(key);
      return it == value.end() ? kNull : *it;
    };
    if (!value.contains("urls")) {
      return base::fail(errors::kInvalidRequest, "urls is required");
    }
    return from_parts(field("urls"), field("username"), field("credential"));
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 3) {
      return base::fail(errors::kInvalidRequest, "one to three positional values");
    }
    return from_parts(value[0], value.size() > 1 ? value[1] : kNull,
                      value.size() > 2 ? value[2] : kNull);
  }
  return base::fail(errors::kInvalidRequest, "an ICE server is an object or an array");
}

}  // namespace quillmere::private_link::ice_turn
