// The strict reader: whatever the bytes, it fails cleanly or gives a value that holds no byte
// outside JSON (no NUL got through) and that writes back to text reading the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::parse_json_strict(text);
  auto ordered = base::parse_ordered_json_strict(text);
  auto top = base::parse_json_top_level(text);
  if (value.has_value() != ordered.has_value()) {
    __builtin_trap();
  }
  if (!value) {
    return 0;
  }
  if (text.find('\0') != std::string_view::npos || !top) {
    __builtin_trap();
  }
  auto again = base::parse_json_strict(base::dump_compact(*value));
  if (!again || *again != *value) {
    __builtin_trap();
  }
  return 0;
}
