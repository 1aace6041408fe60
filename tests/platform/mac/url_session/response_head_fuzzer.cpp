// Response header blocks from arbitrary bytes, split into lines as libcurl hands them over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mac/url_session/internal/response_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  mac::url::internal::ResponseHead head;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::size_t take = end == std::string_view::npos ? rest.size() : end + 1;
    head.feed(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  if (head.headers().size() > mac::url::internal::ResponseHead::kMaxFields) {
    __builtin_trap();
  }
  (void)mac::url::internal::content_length(
      mac::url::Response{mac::url::Url(), head.status(), head.headers()});
  return 0;
}
