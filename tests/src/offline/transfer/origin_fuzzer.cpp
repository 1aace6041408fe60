// Content-Range checks and URL origin comparisons on arbitrary text: the first two bytes give
// the body size (little-endian), the rest is split at the first line feed into two texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/offline/finish.hpp"
#include "src/offline/origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint64_t body = data[0] | (std::uint64_t{data[1]} << 8);
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto cut = rest.find('\n');
  const std::string first(rest.substr(0, cut));
  const std::string second(cut == std::string_view::npos ? "" : rest.substr(cut + 1));

  if (quillmere::apple_offline::covers_whole_body(first, body) &&
      first != "bytes 0-" + std::to_string(body - 1) + "/" + std::to_string(body)) {
    // Only the canonical spelling (leading zeros aside) may pass.
    if (first.find_first_not_of("bytes 0123456789-/") != std::string::npos) {
      __builtin_trap();
    }
  }
  const auto a = mac::url::Url::parse(first);
  const auto b = mac::url::Url::parse(second);
  if (a && b) {
    // Same origin is symmetric when neither side carries credentials.
    if (!a->user() && !a->password() && !b->user() && !b->password() &&
        quillmere::attachment::same_origin(*a, *b) != quillmere::attachment::same_origin(*b, *a)) {
      __builtin_trap();
    }
    (void)quillmere::attachment::matches_target(*a, second);
  }
  return 0;
}
