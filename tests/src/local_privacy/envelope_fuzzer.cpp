// Any text: signing never crashes, and the canonical text of an accepted envelope reads back as
// the same value and writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/local_privacy/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!quillmere::local_privacy::sign_envelope(text, "key")) {
    return 0;
  }
  auto parsed = base::parse_json_top_level(text);
  if (!parsed || !parsed->members) {
    std::abort();
  }
  base::Json object = base::Json::object();
  for (auto& member : *parsed->members) {
    object[member.key] = std::move(member.value);
  }
  std::string first;
  quillmere::local_privacy::canonical(object, first);
  auto again = base::parse_json_strict(first);
  if (!again) {
    std::abort();
  }
  std::string second;
  quillmere::local_privacy::canonical(*again, second);
  if (first != second) {
    std::abort();
  }
  return 0;
}
