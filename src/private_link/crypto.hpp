#pragma once
// Pairing and channel authentication of the private link: the text forms of device keys, their
// short fingerprints, the short authentication string (SAS) two users compare, and the Ed25519
// signature over the channel-authentication text.
//
// Every function is pure (no state, no I/O) and may run on any thread at once; none suspends.
// Texts are compared byte for byte. Error codes are those of crypto_errors.hpp.
//
// Signed texts are lines joined by "\n" with no final line feed: a fixed label, "1", then the
// fields. The labels below are part of the wire protocol: every device that pairs or links with
// another must use the same values, so they never change without a new version line.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/base/uuid.hpp"
#include "src/private_link/dtls_fingerprint.hpp"
#include "src/private_link/signing_key.hpp"

namespace quillmere::private_link {

inline constexpr std::string_view SAS_LABEL = "quillmere-private-link-sas-v1";
inline constexpr std::string_view CHANNEL_AUTH_LABEL = "quillmere-private-link-auth-v1";
static_assert(SAS_LABEL.size() == 29);
static_assert(CHANNEL_AUTH_LABEL.size() == 30);

// The version line that follows the label in both signed texts.
inline constexpr std::string_view SIGNED_TEXT_VERSION = "1";

// Byte limit for the free-text values (enterprise, user, project, pair id).
inline constexpr std::size_t TEXT_LIMIT_BYTES = 256;

// Lengths of the text forms.
inline constexpr std::size_t PUBLIC_KEY_TEXT_CHARS = 43;
inline constexpr std::size_t SHORT_FINGERPRINT_CHARS = 19;
inline constexpr std::size_t SAS_CODE_CHARS = 7;
inline constexpr std::size_t CHANNEL_AUTH_SIGNATURE_CHARS = 88;

// The shared identifier and free-text rules, under the names this area uses.
using base::generate_uuid_v4;  // lower-case version-4 UUID; fails only with "rng_unavailable"
using base::is_valid_uuid_v4;  // hyphenated form, version digit 4, either letter case
using base::no_control_chars;  // 1..limit bytes, no edge white space, no control character

// Whole seconds since the Unix epoch on the system clock, truncated; 0 before 1970.
std::uint64_t now_unix_sec();

// The 32 key bytes in URL-safe base64 without padding: 43 characters. Never fails.
std::string encode_public_key_b64url(const Ed25519PublicKey& key);

// Parses a public-key text: exactly 43 characters of the URL-safe alphabet, canonical (the unused
// low bits of the last character are zero), decoding to 32 bytes that are a curve point. Every
// key thus has exactly one accepted text. Fails with "invalid_public_key".
[[nodiscard]] base::Result<Ed25519VerifyingKey> decode_public_key_b64url(std::string_view text);

// "XXXX-XXXX-XXXX-XXXX": the first 8 bytes of SHA-256 over the 32 key bytes, upper-case hex.
// Fails with "invalid_public_key".
[[nodiscard]] base::Result<std::string> short_key_fingerprint(std::string_view public_key_text);

struct SasResult {
  std::string code;               // "NNN-NNN"
  std::string local_fingerprint;  // short_key_fingerprint of the local key
  std::string peer_fingerprint;   // short_key_fingerprint of the peer key
};

// The pairing code both devices show. Symmetric: swapping the local and peer arguments gives the
// same code. Checks, first failure wins: the four scope texts ("invalid_sas_scope"), the two
// device ids ("invalid_device_id"), the local then the peer key ("invalid_public_key").
[[nodiscard]] base::Result<SasResult> compute_sas(
    std::string_view enterprise, std::string_view user, std::string_view project,
    std::string_view pair_id, std::string_view local_device_id, std::string_view local_public_key,
    std::string_view peer_device_id, std::string_view peer_public_key);

// The text the signer of an "auth_hello" frame signs; the arguments are that frame's fields as
// the signer fills them (local = signer, remote = the other device). Fails with
// "invalid_channel_auth_input" (ids, nonce, project), "invalid_channel_auth_role" (role is not
// "offerer" or "answerer"), or a code of canonical_dtls_fingerprint.
[[nodiscard]] base::Result<base::Bytes> channel_auth_signing_bytes(
    std::string_view link_id, std::string_view project, std::string_view signer_device_id,
    std::string_view other_device_id, std::string_view signer_fingerprint,
    std::string_view other_fingerprint, std::string_view role, std::string_view nonce);

// Signs the channel-authentication text; the 64-byte signature in standard padded base64 (88
// characters). Fails only with the codes of channel_auth_signing_bytes.
[[nodiscard]] base::Result<std::string> sign_channel_auth(
    const Ed25519SigningKey& key, std::string_view link_id, std::string_view project,
    std::string_view signer_device_id, std::string_view other_device_id,
    std::string_view signer_fingerprint, std::string_view other_fingerprint, std::string_view role,
    std::string_view nonce);

// Checks the peer's channel-authentication signature against what this device sees: the
// fingerprints the peer claims must equal the ones this device's DTLS layer observed and holds
// ("dtls_fingerprint_mismatch"), then the peer's text is rebuilt from the peer's point of view and
// the signature verified strictly. Other codes, in order of checking: canonical_dtls_fingerprint's,
// channel_auth_signing_bytes', "invalid_channel_auth_signature" (not padded base64 of 64 bytes;
// white space around it is allowed), "invalid_public_key", "channel_auth_signature_invalid".
[[nodiscard]] base::Status verify_channel_auth(
    std::string_view peer_public_key, std::string_view link_id, std::string_view project,
    std::string_view peer_device_id, std::string_view local_device_id,
    std::string_view claimed_peer_fingerprint, std::string_view claimed_self_fingerprint,
    std::string_view observed_remote_fingerprint, std::string_view actual_local_fingerprint,
    std::string_view peer_role, std::string_view nonce, std::string_view signature);

}  // namespace quillmere::private_link
