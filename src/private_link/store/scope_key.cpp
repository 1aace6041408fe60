#include "src/private_link/store/scope_key.hpp"

#include "platform/base/utf8.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link {

base::Status ScopeKey::validate() const {
  for (const std::string* text : {&enterprise, &user, &project}) {
    if (!base::no_control_chars(*text, SCOPE_TEXT_LIMIT_BYTES)) {
      return base::fail(errors::kInvalidScope);
    }
  }
  if (enterprise == "*") {
    return base::fail(errors::kInvalidScope);
  }
  return {};
}

std::string ScopeKey::identity_map_key() const {
  std::string key;
  key.reserve(enterprise.size() + user.size() + project.size() + 2);
  key.append(enterprise).push_back(SCOPE_KEY_SEPARATOR);
  key.append(user).push_back(SCOPE_KEY_SEPARATOR);
  key.append(project);
  return key;
}

std::string ScopeKey::peer_map_key(std::string_view peer_device_id) const {
  std::string key = identity_map_key();
  key.push_back(SCOPE_KEY_SEPARATOR);
  key.append(peer_device_id);
  return key;
}

}  // namespace quillmere::private_link
