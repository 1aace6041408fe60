#pragma once
// Error codes of src/private_link.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::private_link::errors {

using base::errors::kChannelNotOpen;
using base::errors::kInvalidRequest;
using base::errors::kInvalidScope;
inline constexpr base::ErrorCode kBusinessFrameBeforeAuth{"business_frame_before_auth"};
inline constexpr base::ErrorCode kCandidateInitializationFailed{"candidate_initialization_failed"};
inline constexpr base::ErrorCode kCannotPairSelf{"cannot_pair_self"};
inline constexpr base::ErrorCode kCorruptedIdentityStore{"corrupted_identity_store"};
inline constexpr base::ErrorCode kCorruptedTrustStore{"corrupted_trust_store"};
inline constexpr base::ErrorCode kData{"data"};
inline constexpr base::ErrorCode kDuplicateVideo{"duplicate_video"};
inline constexpr base::ErrorCode kFrameEncodeFailed{"frame_encode_failed"};
inline constexpr base::ErrorCode kFrameTooLarge{"frame_too_large"};
inline constexpr base::ErrorCode kIdentityEncodeFailed{"identity_encode_failed"};
inline constexpr base::ErrorCode kIdentityKeyChanged{"identity_key_changed"};
inline constexpr base::ErrorCode kInvalidDtlsFingerprint{"invalid_dtls_fingerprint"};
inline constexpr base::ErrorCode kInvalidFrame{"invalid_frame"};
inline constexpr base::ErrorCode kInvalidMedia{"invalid_media"};
inline constexpr base::ErrorCode kInvalidNonTrickleSdp{"invalid_non_trickle_sdp"};
inline constexpr base::ErrorCode kInvalidOperation{"invalid_operation"};
inline constexpr base::ErrorCode kInvalidPeerInput{"invalid_peer_input"};
inline constexpr base::ErrorCode kInvalidSasCode{"invalid_sas_code"};
inline constexpr base::ErrorCode kInvalidSdpSize{"invalid_sdp_size"};
inline constexpr base::ErrorCode kInvalidSessionId{"invalid_session_id"};
inline constexpr base::ErrorCode kKeychainCfdataFailed{"keychain_cfdata_failed"};
inline constexpr base::ErrorCode kKeychainCfdictFailed{"keychain_cfdict_failed"};
inline constexpr base::ErrorCode kKeychainCfstringFailed{"keychain_cfstring_failed"};
inline constexpr base::ErrorCode kKeychainReadNull{"keychain_read_null"};
inline constexpr base::ErrorCode kMissingApplication{"missing_application"};
inline constexpr base::ErrorCode kMissingIcePwd{"missing_ice_pwd"};
inline constexpr base::ErrorCode kMissingIceUfrag{"missing_ice_ufrag"};
inline constexpr base::ErrorCode kMissingSha256DtlsFingerprint{"missing_sha256_dtls_fingerprint"};
inline constexpr base::ErrorCode kMissingVideoMid{"missing_video_mid"};
inline constexpr base::ErrorCode kNativeRemoteFrameRequired{"native_remote_frame_required"};
inline constexpr base::ErrorCode kNoIceCandidates{"no_ice_candidates"};
inline constexpr base::ErrorCode kOperationForbidden{"operation_forbidden"};
inline constexpr base::ErrorCode kOperationNotAllowed{"operation_not_allowed"};
inline constexpr base::ErrorCode kPeerNotPaired{"peer_not_paired"};
inline constexpr base::ErrorCode kPeerRevoked{"peer_revoked"};
inline constexpr base::ErrorCode kRemoteDesktopNotEnabled{"remote_desktop_not_enabled"};
inline constexpr base::ErrorCode kSessionClosed{"session_closed"};
inline constexpr base::ErrorCode kSessionId{"sessionId"};
inline constexpr base::ErrorCode kSessionNotFound{"session_not_found"};
inline constexpr base::ErrorCode kSessionStartFailed{"session_start_failed"};
inline constexpr base::ErrorCode kTurnRelayUnavailable{"turn_relay_unavailable"};
inline constexpr base::ErrorCode kUnknownPrivateLinkFakeAction{"unknown private-link fake action"};
inline constexpr base::ErrorCode kTrustStoreEncodeFailed{"trust_store_encode_failed"};
inline constexpr base::ErrorCode kUnsupportedDtlsFingerprintAlg{"unsupported_dtls_fingerprint_alg"};

}  // namespace quillmere::private_link::errors
