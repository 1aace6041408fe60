#pragma once
// Error codes of the private-link key, pairing, channel-authentication and request-signing
// functions. Callers branch on these; the detail beside them is for people only.

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::private_link::errors {

// A public-key text of the wrong length, alphabet, padding or trailing bits, or not a curve point.
inline constexpr base::ErrorCode INVALID_PUBLIC_KEY{"invalid_public_key"};
// A seed handed to the signing key is not 32 bytes.
inline constexpr base::ErrorCode INVALID_SEED{"invalid_seed"};
// Enterprise, user, project or pair id of a pairing fails the free-text rule.
inline constexpr base::ErrorCode INVALID_SAS_SCOPE{"invalid_sas_scope"};
// A device id of a pairing is no hyphenated version-4 UUID.
inline constexpr base::ErrorCode INVALID_DEVICE_ID{"invalid_device_id"};
// Link id, a device id or the nonce is no version-4 UUID, or the project fails the text rule.
inline constexpr base::ErrorCode INVALID_CHANNEL_AUTH_INPUT{"invalid_channel_auth_input"};
// The role is neither "offerer" nor "answerer".
inline constexpr base::ErrorCode INVALID_CHANNEL_AUTH_ROLE{"invalid_channel_auth_role"};
// A fingerprint the peer claims differs from the one observed or held locally.
inline constexpr base::ErrorCode DTLS_FINGERPRINT_MISMATCH{"dtls_fingerprint_mismatch"};
// The channel-authentication signature is not standard base64 of 64 bytes.
inline constexpr base::ErrorCode INVALID_CHANNEL_AUTH_SIGNATURE{"invalid_channel_auth_signature"};
// The channel-authentication signature does not verify.
inline constexpr base::ErrorCode CHANNEL_AUTH_SIGNATURE_INVALID{"channel_auth_signature_invalid"};

// Request signing: the key id is no hyphenated version-4 UUID.
inline constexpr base::ErrorCode INVALID_KEY_ID{"invalid_key_id"};
// Request signing: the method is not POST in any letter case.
inline constexpr base::ErrorCode INVALID_HTTP_METHOD{"invalid_http_method"};
// Request signing: the path is outside the private-link prefix, or holds "?", "#" or a control.
inline constexpr base::ErrorCode INVALID_HTTP_PATH{"invalid_http_path"};
// Request signing: the trimmed authorization is no "Bearer " value with a token.
inline constexpr base::ErrorCode INVALID_AUTHORIZATION{"invalid_authorization"};
// Request signing: a given nonce is no hyphenated version-4 UUID.
inline constexpr base::ErrorCode INVALID_NONCE{"invalid_nonce"};

// `return errors::fail(errors::INVALID_NONCE);`
inline tl::unexpected<base::Error> fail(base::ErrorCode code, std::string detail = {}) {
  return base::fail(code, std::move(detail));
}

}  // namespace quillmere::private_link::errors
