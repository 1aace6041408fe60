#include "platform/mac/av/url.hpp"

#include "platform/base/url.hpp"

namespace mac::av {

std::optional<Url> Url::parse(std::string_view text) {
  if (!base::Url::parse(text)) {
    return std::nullopt;
  }
  return Url(std::string(text), false);
}

Url Url::file(std::string path) {
  return Url(std::move(path), true);
}

}  // namespace mac::av
