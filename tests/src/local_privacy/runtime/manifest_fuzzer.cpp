// manifest.json of a component archive.
#include <cstdint>

#include "src/local_privacy/runtime/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillmere::local_privacy::runtime::archive::parse_manifest(base::ByteView(data, size));
  return 0;
}
