#pragma once
// The checks a peer id and pairing code pass before the owner is asked about them.

#include <string_view>

namespace quillmere::remote_desktop::host {

// The owner-prompt peer forms accepted: 8-4-4-4-12, 32 bare digits, {8-4-4-4-12} and
// urn:uuid:8-4-4-4-12 (prefix in any case; RFC 9562). Pure.
bool is_peer_uuid(std::string_view text);

// Exactly three ASCII digits, "-", three ASCII digits. Pure.
bool is_pairing_code(std::string_view text);

}  // namespace quillmere::remote_desktop::host
