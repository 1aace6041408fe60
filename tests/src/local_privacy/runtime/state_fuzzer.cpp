// The runtime's state.json.
#include <cstdint>
#include <string_view>

#include "src/local_privacy/runtime/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillmere::local_privacy::runtime::parse_state(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
