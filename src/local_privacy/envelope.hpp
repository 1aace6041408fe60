#pragma once
// The authentication code of a JSON envelope: HMAC-SHA256, keyed with the key text's bytes, over
// one canonical JSON text of the envelope without its "signature", "command", "cmd" and
// "action" members. Any party writing the same canonical text with the same key gets the same
// code, so the canonical form is exact to the byte. Pure; any thread.

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy {

// 64 lower-case hexadecimal digits. Errors, in this order: "missing_key" (empty key),
// "invalid_json" (not JSON, or nested deeper than 128 levels), "invalid_envelope" (not an
// object). A key repeated in one object counts with its later value.
[[nodiscard]] base::Result<std::string> sign_envelope(std::string_view envelope,
                                                      std::string_view key);

// Appends the canonical text of `value`: no white space, object members in byte order of their
// keys, integers in decimal, other numbers in their shortest round-trip form with a kept kind
// (1.0 stays 1.0; 1e16 and beyond, and below 1e-4, in scientific form with a signed two-digit
// exponent).
void canonical(const base::Json& value, std::string& out);

}  // namespace quillmere::local_privacy
