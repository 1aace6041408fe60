#pragma once
// The scope of an identity and of a pairing: an enterprise, a user and a project.

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::private_link {

// The identity map key of the identity used when no scope is given. No scope's key equals it:
// a scope key always holds the separator.
inline constexpr std::string_view DEFAULT_IDENTITY_KEY = "__default__";
// Scope texts may hold no control character, so U+001F separates them unambiguously.
inline constexpr char SCOPE_KEY_SEPARATOR = '\x1f';
inline constexpr std::size_t SCOPE_TEXT_LIMIT_BYTES = 256;

struct ScopeKey {
  std::string enterprise;
  std::string user;
  std::string project;

  // Each text passes no_control_chars with 256 bytes, and the enterprise is not "*".
  // Fails with "invalid_scope".
  [[nodiscard]] base::Status validate() const;

  // enterprise U+001F user U+001F project.
  std::string identity_map_key() const;
  // The identity map key, U+001F, then the peer's device id as given.
  std::string peer_map_key(std::string_view peer_device_id) const;

  // True when the record's scope texts equal this scope's, byte for byte.
  bool matches(std::string_view enterprise_text, std::string_view user_text,
               std::string_view project_text) const {
    return enterprise == enterprise_text && user == user_text && project == project_text;
  }
};

}  // namespace quillmere::private_link
