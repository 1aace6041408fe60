// Bundle text is outside input: the import rewriter must never crash, and whatever it
// rewrites keeps every line break, so that line numbers in error reports stay right.

#include <algorithm>
#include <cstdlib>

#include "platform/framework/js/bundle_imports.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto out = framework::js::rewrite_imports(
      source, "IMP", [](std::string_view m) { return m == "quillmere-native"; });
  if (out && std::count(out->begin(), out->end(), '\n') !=
                 std::count(source.begin(), source.end(), '\n')) {
    std::abort();
  }
  return 0;
}
