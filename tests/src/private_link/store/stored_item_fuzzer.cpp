// The readers of the three stored items: whatever the bytes, they fail cleanly or give a value
// that writes back to text that reads the same.
#include <cstddef>
#include <cstdint>

#include "src/private_link/store/stored_identity.hpp"
#include "src/private_link/store/trust_table.hpp"

using namespace quillmere::private_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);

  if (auto table = parse_trust_table(input)) {
    auto text = encode_trust_table(*table);
    if (!text) {
      __builtin_trap();  // everything read is valid UTF-8
    }
    auto again = parse_trust_table(base::as_bytes(*text));
    if (!again || again->version != table->version || again->peers != table->peers) {
      __builtin_trap();
    }
  }

  if (auto record = parse_stored_identity(base::Bytes(input.begin(), input.end()))) {
    (void)decode_stored_identity(*record);
  }

  if (auto map = parse_identity_map(base::Bytes(input.begin(), input.end()))) {
    for (const auto& [key, identity] : map->identities) {
      (void)decode_stored_identity(identity);
    }
    auto text = encode_identity_map(*map);
    if (!text) {
      __builtin_trap();
    }
    auto again = parse_identity_map(base::Bytes(text->begin(), text->end()));
    if (!again || again->identities.size() != map->identities.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
