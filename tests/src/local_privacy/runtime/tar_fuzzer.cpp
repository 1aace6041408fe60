// The tar reader over an arbitrary (already decompressed) stream, as extraction drives it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "src/local_privacy/runtime/tar_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::local_privacy::runtime;
  std::size_t pos = 0;
  TarReader tar([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    // Short reads on purpose: the reader must not rely on full blocks per call.
    std::size_t n = std::min({out.size(), size - pos, std::size_t{700}});
    std::memcpy(out.data(), data + pos, n);
    pos += n;
    return n;
  });
  for (int i = 0; i < 1000; ++i) {
    auto entry = tar.next();
    if (!entry || !*entry) {
      break;
    }
    (void)header_mode((*entry)->header);
    std::uint8_t buffer[4096];
    std::string pax;
    while (true) {
      auto n = tar.read_data(buffer);
      if (!n || *n == 0) {
        break;
      }
      if ((*entry)->type == 'g' && pax.size() < 65536) {
        pax.append(reinterpret_cast<const char*>(buffer), *n);
      }
    }
    (void)parse_pax_records(pax);
  }
  return 0;
}
