#pragma once
// Error codes of src/priv_auth.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::priv_auth::errors {

using base::errors::kInvalidRequest;
inline constexpr base::ErrorCode kInvalidFingerprint{"invalid_fingerprint"};
inline constexpr base::ErrorCode kInvalidOptions{"invalid_options"};
inline constexpr base::ErrorCode kInvalidPublicKey{"invalid_public_key"};
inline constexpr base::ErrorCode kRequestExpired{"request_expired"};
inline constexpr base::ErrorCode kSecureEnclaveUnavailable{"secure_enclave_unavailable"};

}  // namespace quillmere::priv_auth::errors
