#pragma once
// The process-wide switches behind mac::keychain::testing.

#include <optional>

#include "platform/mac/keychain/item_store.hpp"

namespace mac::keychain::internal {

// The status a call of `op` must answer instead of running: a forced one, or
// STATUS_INTERACTION_NOT_ALLOWED while the keychain is locked.
std::optional<OSStatus> hooked_status(testing::Operation op);

}  // namespace mac::keychain::internal
