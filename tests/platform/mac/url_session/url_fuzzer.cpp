// Url::parse on arbitrary text: never crashes, and whatever it accepts keeps its text and
// yields components that fit together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mac/url_session/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = mac::url::Url::parse(text);
  if (!url) {
    return 0;
  }
  if (url->absolute_string() != text || text.substr(0, url->scheme().size()) != url->scheme()) {
    std::abort();
  }
  if (url->host() && url->host()->find('@') != std::string::npos) {
    std::abort();  // the user information never leaks into the host
  }
  (void)url->path();
  return 0;
}
