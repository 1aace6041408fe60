#pragma once
// HTTP message signatures (RFC 9421) for the POST requests a device sends to the service's
// private-link endpoints: covered components "@method", "@path", "authorization" and
// "content-digest" (RFC 9530, sha-256), algorithm "ed25519", label "sig1", key id = device id.
//
// Nothing is sent: the caller puts the returned field values on a request that carries the same
// method, path, Authorization value and body. Pure; any thread; never suspends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "src/private_link/signing_key.hpp"

namespace quillmere::private_link {

inline constexpr std::string_view PRIVATE_LINK_PATH_PREFIX = "/api/private-link/v1/";
inline constexpr std::string_view SIGNED_HTTP_METHOD = "POST";
inline constexpr std::string_view BEARER_PREFIX = "Bearer ";
inline constexpr std::string_view HTTP_SIGNATURE_LABEL = "sig1";
inline constexpr std::string_view HTTP_SIGNATURE_ALG = "ed25519";

struct SignedHttpHeaders {
  std::string content_digest;   // Content-Digest field value
  std::string signature_input;  // Signature-Input field value
  std::string signature;        // Signature field value
  std::string key_id;           // as passed in
  std::string nonce;            // as passed in, or generated
  std::uint64_t created = 0;    // Unix seconds, as passed in or read from the clock
};

// Signs one request. Checks, first failure wins:
//   "invalid_key_id"        key id is no hyphenated version-4 UUID
//   "invalid_http_method"   method is not POST in any letter case (it is signed upper-case)
//   "invalid_http_path"     path lacks the prefix "/api/private-link/v1/", holds "?" or "#", a
//                           control character (U+0000–U+001F, U+007F–U+009F) or invalid UTF-8
//   "invalid_authorization" the value, trimmed of white space, is not "Bearer " plus a token, or
//                           holds CR, LF or NUL (which no HTTP field value may carry)
//   "invalid_nonce"         a given nonce is no hyphenated version-4 UUID
//   "rng_unavailable"       no nonce was given and none could be drawn
// `created` absent means now_unix_sec(); a given value is used as it is. The body is signed as
// its bytes.
[[nodiscard]] base::Result<SignedHttpHeaders> sign_http_request(
    const Ed25519SigningKey& key, std::string_view key_id, std::string_view method,
    std::string_view path, std::string_view authorization, std::string_view body,
    std::optional<std::uint64_t> created = std::nullopt,
    std::optional<std::string_view> nonce = std::nullopt);

// "sha-256=:<base64 of SHA-256(body)>:" (RFC 9530 §2).
std::string content_digest_header(std::string_view body);

// The signature parameters (RFC 9421 §2.3) of the four covered components, e.g.
// ("@method" "@path" "authorization" "content-digest");created=1;nonce="…";keyid="…";alg="ed25519"
std::string build_rfc9421_signature_params(std::uint64_t created, std::string_view nonce,
                                           std::string_view key_id);

// The signature base (RFC 9421 §2.5): one line per covered component and the
// "@signature-params" line, joined by "\n", none at the end. The values enter unchanged.
std::string build_rfc9421_signature_base(std::string_view method, std::string_view path,
                                         std::string_view authorization,
                                         std::string_view content_digest,
                                         std::string_view signature_params);

}  // namespace quillmere::private_link
