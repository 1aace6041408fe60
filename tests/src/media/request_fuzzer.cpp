// Play requests and URLs from JavaScript: the engine-thread checks and the player's URL parser
// must refuse or accept any input without crashing, and keep accepted URLs as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/mac/av/url.hpp"
#include "src/media/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = mac::av::Url::parse(text); url && url->absolute_string() != text) {
    std::abort();
  }
  auto req = base::parse_json_strict(text);
  if (!req) {
    return 0;
  }
  auto checked = quillmere::media::check_play(*req, std::filesystem::path("/nonexistent-data"));
  if (checked && !(*checked)["url"].is_string()) {
    std::abort();
  }
  return 0;
}
