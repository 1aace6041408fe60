#pragma once
// STUN credentials (RFC 8489 §9): the keys under MESSAGE-INTEGRITY(-SHA256) and USERHASH.
// Pure functions; any thread may call them.
//
// The parts are used as given: the caller passes texts already in the form both ends agreed on
// (ICE credentials are ASCII; TURN user names and passwords come from configuration).

#include <cstdint>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace webrtc::stun {

// Short-term key (RFC 8489 §9.1.1): the password bytes.
base::SecretBytes short_term_key(std::string_view password);

// Long-term key (RFC 8489 §9.2.2): MD5 (algorithm 0x0001, 16 bytes) or SHA-256 (0x0002,
// 32 bytes) of "username:realm:password". Fails with "stun_unknown_password_algorithm".
[[nodiscard]] base::Result<base::SecretBytes> long_term_key(std::uint16_t algorithm,
                                                            std::string_view username,
                                                            std::string_view realm,
                                                            std::string_view password);

// USERHASH value (RFC 8489 §14.4): SHA-256 of "username:realm".
base::Bytes userhash(std::string_view username, std::string_view realm);

}  // namespace webrtc::stun
