#pragma once
// The four signing operations of the private-link class over a given device store: the
// production path runs them on a store over the keychain, the in-memory backend on its own
// store over a memory vault. Each blocks the caller for the store's vault; any thread.

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/private_link/native/request_records.hpp"
#include "src/private_link/store/device_store.hpp"

namespace quillmere::private_link::native {

// Loads (or makes) the scope's signing key and signs the request:
// {"contentDigest", "signatureInput", "signature", "keyId", "created", "nonce"}. Fails with the
// store's codes and those of sign_http_request.
[[nodiscard]] base::Result<base::Json> sign_http_on(DeviceStore& store,
                                                    const std::optional<ScopeKey>& scope,
                                                    const SignHttpReq& req);

// The pairing code with this device's identity of the scope (made if missing):
// {"sasCode", "localFingerprint", "peerFingerprint"}. Fails with the store's and compute_sas'
// codes; an identity made before compute_sas fails stays.
[[nodiscard]] base::Result<base::Json> sas_on(DeviceStore& store, const SasReq& req);

// The channel-authentication signature (88 characters of standard base64) by this device's key
// of the scope. Fails with the store's and sign_channel_auth's codes.
[[nodiscard]] base::Result<std::string> sign_auth_on(DeviceStore& store,
                                                     const std::optional<ScopeKey>& scope,
                                                     const SignChannelAuthReq& req);

// Checks a paired peer's channel-authentication signature with the peer's stored key. Fails
// with the store's codes ("peer_not_paired", "peer_revoked", ...) and verify_channel_auth's.
[[nodiscard]] base::Status verify_auth_on(DeviceStore& store, const VerifyChannelAuthReq& req);

}  // namespace quillmere::private_link::native
