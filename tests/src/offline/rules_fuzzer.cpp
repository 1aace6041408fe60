// The offline rules on arbitrary text: the first byte picks the rule, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/json.hpp"
#include "src/offline/download.hpp"
#include "src/offline/headers.hpp"
#include "src/offline/url_rule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)quillmere::offline::valid_url(text, (data[0] & 0x80) != 0);
      break;
    case 1:
      (void)quillmere::offline::headers(text);
      break;
    default:
      if (auto json = base::parse_json_strict(text)) {
        (void)quillmere::offline::decode_download(*json);
      }
      break;
  }
  return 0;
}
