#include "src/private_link/crypto.hpp"

#include <chrono>
#include <initializer_list>
#include <utility>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "src/private_link/crypto_errors.hpp"

namespace quillmere::private_link {
namespace {

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Lines joined by a single line feed, none at the end.
base::Bytes join_lines(std::initializer_list<std::string_view> lines) {
  base::Bytes out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) {
      out.push_back('\n');
    }
    first = false;
    const auto bytes = base::as_bytes(line);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// 0..999 with leading zeros.
std::string three_digits(std::uint32_t v) {
  return {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
          static_cast<char>('0' + v % 10)};
}

bool fingerprints_equal(std::string_view a, std::string_view b) {
  return base::constant_time_equal(base::as_bytes(a), base::as_bytes(b));
}

}  // namespace

std::uint64_t now_unix_sec() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string encode_public_key_b64url(const Ed25519PublicKey& key) {
  return base::base64url_encode(key);
}

base::Result<Ed25519VerifyingKey> decode_public_key_b64url(std::string_view text) {
  if (text.size() != PUBLIC_KEY_TEXT_CHARS) {
    return errors::fail(errors::INVALID_PUBLIC_KEY, "not 43 characters");
  }
  for (char c : text) {
    if (!is_base64url_char(c)) {
      return errors::fail(errors::INVALID_PUBLIC_KEY, "not the URL-safe base64 alphabet");
    }
  }
  // The strict decoder refuses non-zero unused bits, so each key has a single text.
  auto bytes = base::base64url_decode(text);
  if (!bytes || bytes->size() != ED25519_PUBLIC_KEY_BYTES) {
    return errors::fail(errors::INVALID_PUBLIC_KEY, "not canonical base64url of 32 bytes");
  }
  return Ed25519VerifyingKey::from_bytes(*bytes);
}

base::Result<std::string> short_key_fingerprint(std::string_view public_key_text) {
  auto key = decode_public_key_b64url(public_key_text);
  if (!key) {
    return base::fail(key.error());
  }
  const base::Sha256Digest digest = base::sha256(key->bytes());
  const std::string hex = base::hex_upper(base::ByteView(digest).first(8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" +
         hex.substr(12, 4);
}

base::Result<SasResult> compute_sas(std::string_view enterprise, std::string_view user,
                                    std::string_view project, std::string_view pair_id,
                                    std::string_view local_device_id,
                                    std::string_view local_public_key,
                                    std::string_view peer_device_id,
                                    std::string_view peer_public_key) {
  for (std::string_view scope : {enterprise, user, project, pair_id}) {
    if (!no_control_chars(scope, TEXT_LIMIT_BYTES)) {
      return errors::fail(errors::INVALID_SAS_SCOPE);
    }
  }
  if (!is_valid_uuid_v4(local_device_id) || !is_valid_uuid_v4(peer_device_id)) {
    return errors::fail(errors::INVALID_DEVICE_ID);
  }
  auto local_fingerprint = short_key_fingerprint(local_public_key);
  if (!local_fingerprint) {
    return base::fail(local_fingerprint.error());
  }
  auto peer_fingerprint = short_key_fingerprint(peer_public_key);
  if (!peer_fingerprint) {
    return base::fail(peer_fingerprint.error());
  }

  // Both ends must build the same text, so the pairs go in a fixed order: by device id, then key
  // text (string_view compares bytes as unsigned, a proper prefix first).
  std::pair first{local_device_id, local_public_key};
  std::pair second{peer_device_id, peer_public_key};
  if (second < first) {
    std::swap(first, second);
  }
  const base::Bytes text =
      join_lines({SAS_LABEL, SIGNED_TEXT_VERSION, enterprise, user, project, pair_id, first.first,
                  first.second, second.first, second.second});
  const base::Sha256Digest digest = base::sha256(text);
  const std::uint32_t n = ((std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                           (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]}) %
                          1'000'000;
  std::string code = three_digits(n / 1000) + "-" + three_digits(n % 1000);
  return SasResult{std::move(code), std::move(*local_fingerprint), std::move(*peer_fingerprint)};
}

base::Result<base::Bytes> channel_auth_signing_bytes(
    std::string_view link_id, std::string_view project, std::string_view signer_device_id,
    std::string_view other_device_id, std::string_view signer_fingerprint,
    std::string_view other_fingerprint, std::string_view role, std::string_view nonce) {
  if (!is_valid_uuid_v4(link_id) || !no_control_chars(project, TEXT_LIMIT_BYTES) ||
      !is_valid_uuid_v4(signer_device_id) || !is_valid_uuid_v4(other_device_id) ||
      !is_valid_uuid_v4(nonce)) {
    return errors::fail(errors::INVALID_CHANNEL_AUTH_INPUT);
  }
  if (role != "offerer" && role != "answerer") {
    return errors::fail(errors::INVALID_CHANNEL_AUTH_ROLE);
  }
  auto signer = canonical_dtls_fingerprint(signer_fingerprint);
  if (!signer) {
    return base::fail(signer.error());
  }
  auto other = canonical_dtls_fingerprint(other_fingerprint);
  if (!other) {
    return base::fail(other.error());
  }
  return join_lines({CHANNEL_AUTH_LABEL, SIGNED_TEXT_VERSION, link_id, project, signer_device_id,
                     other_device_id, *signer, *other, role, nonce});
}

base::Result<std::string> sign_channel_auth(const Ed25519SigningKey& key, std::string_view link_id,
                                            std::string_view project,
                                            std::string_view signer_device_id,
                                            std::string_view other_device_id,
                                            std::string_view signer_fingerprint,
                                            std::string_view other_fingerprint,
                                            std::string_view role, std::string_view nonce) {
  auto text = channel_auth_signing_bytes(link_id, project, signer_device_id, other_device_id,
                                         signer_fingerprint, other_fingerprint, role, nonce);
  if (!text) {
    return base::fail(text.error());
  }
  return base::base64_encode(key.sign(*text));
}

base::Status verify_channel_auth(
    std::string_view peer_public_key, std::string_view link_id, std::string_view project,
    std::string_view peer_device_id, std::string_view local_device_id,
    std::string_view claimed_peer_fingerprint, std::string_view claimed_self_fingerprint,
    std::string_view observed_remote_fingerprint, std::string_view actual_local_fingerprint,
    std::string_view peer_role, std::string_view nonce, std::string_view signature) {
  std::string canonical[4];
  const std::string_view given[4] = {claimed_peer_fingerprint, claimed_self_fingerprint,
                                     observed_remote_fingerprint, actual_local_fingerprint};
  for (int i = 0; i < 4; ++i) {
    auto c = canonical_dtls_fingerprint(given[i]);
    if (!c) {
      return base::fail(c.error());
    }
    canonical[i] = std::move(*c);
  }
  if (!fingerprints_equal(canonical[0], canonical[2]) ||
      !fingerprints_equal(canonical[1], canonical[3])) {
    return errors::fail(errors::DTLS_FINGERPRINT_MISMATCH);
  }
  auto text = channel_auth_signing_bytes(link_id, project, peer_device_id, local_device_id,
                                         claimed_peer_fingerprint, claimed_self_fingerprint,
                                         peer_role, nonce);
  if (!text) {
    return base::fail(text.error());
  }
  if (!base::is_valid_utf8(signature)) {
    return errors::fail(errors::INVALID_CHANNEL_AUTH_SIGNATURE, "not UTF-8");
  }
  auto raw = base::base64_decode(base::trim_unicode_white_space(signature));
  if (!raw || raw->size() != ED25519_SIGNATURE_BYTES) {
    return errors::fail(errors::INVALID_CHANNEL_AUTH_SIGNATURE);
  }
  auto key = decode_public_key_b64url(peer_public_key);
  if (!key) {
    return base::fail(key.error());
  }
  if (!key->verify(*text, *raw)) {
    return errors::fail(errors::CHANNEL_AUTH_SIGNATURE_INVALID);
  }
  return {};
}

}  // namespace quillmere::private_link
