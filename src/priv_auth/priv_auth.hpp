#pragma once
// `PrivAuthNative`: approval of privileged commands. This platform offers no hardware-backed
// approval key, so the class reports itself unsupported; headless runs answer from the fake
// signer, which uses the full approval model.

#include "platform/framework/function_table.hpp"

namespace quillmere::priv_auth {

framework::ClassEntry priv_auth_class();

}  // namespace quillmere::priv_auth
