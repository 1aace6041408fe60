#pragma once
// One STUN or TURN server from the session options, in its JSON form:
//   {"urls": ["turn:host"], "username": "u", "credential": "p"}   or   [["turn:host"], "u", "p"]
// Keys are case-sensitive, unknown keys are ignored; "username" and "credential" may be null
// or absent. A key given twice is refused by the strict JSON reader before this.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::private_link::ice_turn {

struct IceServerConfig {
  std::vector<std::string> urls;  // grammar in ice_url.hpp
  // The TURN long-term credential; ignored for STUN. Never logged.
  std::optional<std::string> username;
  std::optional<std::string> credential;

  // Both parts of the credential are there (what TURN needs).
  bool has_credential() const { return username.has_value() && credential.has_value(); }
};

// Reads one entry. Fails with "invalid_request" for: a value that is neither object nor array;
// "urls" missing, not an array (a single string included), empty, or holding a non-string;
// "username"/"credential" neither string nor null; an array of zero or more than three values.
[[nodiscard]] base::Result<IceServerConfig> parse_ice_server_config(const base::Json& value);

}  // namespace quillmere::private_link::ice_turn
