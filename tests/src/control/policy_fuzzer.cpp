// policy.json contents from any process of the user: the reader must refuse or accept without
// crashing, and what it accepts must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/control/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace policy = quillmere::control::policy;
  auto read = policy::parse_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (read && read->valid()) {
    auto again = policy::parse_file(policy::to_file_text(*read));
    if (!again || !(*again == *read)) {
      std::abort();
    }
  }
  return 0;
}
