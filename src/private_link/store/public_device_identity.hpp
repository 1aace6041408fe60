#pragma once
// What the identity calls show of this device's identity.

#include <string>

#include "platform/base/json.hpp"

namespace quillmere::private_link {

struct PublicDeviceIdentity {
  std::string device_id;
  std::string public_key;       // 43 characters of unpadded base64url
  std::string storage_backend;  // the vault's backend name

  // {"deviceId", "publicKey", "storageBackend"}.
  base::Json to_json() const {
    return base::Json{
        {"deviceId", device_id}, {"publicKey", public_key}, {"storageBackend", storage_backend}};
  }
};

}  // namespace quillmere::private_link
