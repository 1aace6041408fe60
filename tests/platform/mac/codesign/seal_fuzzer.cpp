// Seal files come from bundles on disk that anybody may have written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mac/codesign/seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seal = mac::codesign::parse_seal(text);
  if (seal) {
    // What parses must serialise back to a text that parses to the same seal.
    auto again = mac::codesign::parse_seal(mac::codesign::serialize_seal(*seal));
    if (!again || again->files != seal->files ||
        mac::codesign::signed_text(*again) != mac::codesign::signed_text(*seal)) {
      __builtin_trap();
    }
  }
  return 0;
}
