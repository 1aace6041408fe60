// Feeds JSON texts to the recording option parser and, as JavaScript values, to the screenshot
// option conversions and the destination rules.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "src/apple_control/options.hpp"

namespace ac = quillmere::apple_control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = base::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) {
    return 0;
  }
  for (const auto& dir : {std::optional<std::string>(), std::optional<std::string>("/data/app")}) {
    auto record = ac::RecordOptions::parse(*json, dir);
    if (record && record->out_path && record->out_path->front() != '/') {
      __builtin_trap();  // a resolved path is always absolute
    }
    auto shot = ac::capture_args_from_value(framework::Value::from_json(*json));
    if (shot) {
      auto path = shot->destination(dir);
      if (path && (path->empty() || path->front() != '/')) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
