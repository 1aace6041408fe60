#include "src/private_link/http_signature.hpp"

#include <string>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/utf8.hpp"
#include "src/private_link/crypto.hpp"
#include "src/private_link/crypto_errors.hpp"

namespace quillmere::private_link {
namespace {

// The covered components in signing order; the first two are derived (RFC 9421 §2.2).
constexpr std::string_view kComponents[] = {"@method", "@path", "authorization", "content-digest"};

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool valid_path(std::string_view path) {
  if (!path.starts_with(PRIVATE_LINK_PATH_PREFIX) ||
      path.find_first_of("?#") != std::string_view::npos) {
    return false;
  }
  for (std::size_t pos = 0; pos < path.size();) {
    auto c = base::decode_utf8_at(path, pos);
    if (!c || base::is_control_char(*c)) {
      return false;
    }
  }
  return true;
}

// The trimmed "Bearer <token>" value, or nothing. A line feed inside would add a line to the
// signature base, and no HTTP field value may carry CR, LF or NUL (RFC 9110 §5.5).
std::optional<std::string_view> trimmed_bearer(std::string_view authorization) {
  if (!base::is_valid_utf8(authorization)) {
    return std::nullopt;
  }
  const std::string_view trimmed = base::trim_unicode_white_space(authorization);
  if (trimmed.size() <= BEARER_PREFIX.size() || !trimmed.starts_with(BEARER_PREFIX) ||
      trimmed.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return trimmed;
}

}  // namespace

std::string content_digest_header(std::string_view body) {
  return "sha-256=:" + base::base64_encode(base::sha256(base::as_bytes(body))) + ":";
}

std::string build_rfc9421_signature_params(std::uint64_t created, std::string_view nonce,
                                           std::string_view key_id) {
  std::string out = "(";
  for (std::string_view component : kComponents) {
    if (out.size() > 1) {
      out += ' ';
    }
    out += quoted(component);
  }
  out += ");created=" + std::to_string(created);
  out += ";nonce=" + quoted(nonce);
  out += ";keyid=" + quoted(key_id);
  out += ";alg=" + quoted(HTTP_SIGNATURE_ALG);
  return out;
}

std::string build_rfc9421_signature_base(std::string_view method, std::string_view path,
                                         std::string_view authorization,
                                         std::string_view content_digest,
                                         std::string_view signature_params) {
  const std::string_view values[] = {method, path, authorization, content_digest};
  std::string out;
  for (std::size_t i = 0; i < std::size(kComponents); ++i) {
    out += quoted(kComponents[i]) + ": ";
    out += values[i];
    out += '\n';
  }
  out += quoted("@signature-params") + ": ";
  out += signature_params;
  return out;
}

base::Result<SignedHttpHeaders> sign_http_request(
    const Ed25519SigningKey& key, std::string_view key_id, std::string_view method,
    std::string_view path, std::string_view authorization, std::string_view body,
    std::optional<std::uint64_t> created, std::optional<std::string_view> nonce) {
  if (!is_valid_uuid_v4(key_id)) {
    return errors::fail(errors::INVALID_KEY_ID);
  }
  const std::string upper_method = ascii_upper(method);
  if (upper_method != SIGNED_HTTP_METHOD) {
    return errors::fail(errors::INVALID_HTTP_METHOD);
  }
  if (!valid_path(path)) {
    return errors::fail(errors::INVALID_HTTP_PATH);
  }
  const auto bearer = trimmed_bearer(authorization);
  if (!bearer) {
    return errors::fail(errors::INVALID_AUTHORIZATION);
  }
  const std::uint64_t when = created ? *created : now_unix_sec();
  auto nonce_text = nonce ? base::Result<std::string>(std::string(*nonce)) : generate_uuid_v4();
  if (!nonce_text) {
    return base::fail(nonce_text.error());
  }
  if (!is_valid_uuid_v4(*nonce_text)) {
    return errors::fail(errors::INVALID_NONCE);
  }

  SignedHttpHeaders out;
  out.content_digest = content_digest_header(body);
  const std::string params = build_rfc9421_signature_params(when, *nonce_text, key_id);
  out.signature_input = std::string(HTTP_SIGNATURE_LABEL) + "=" + params;
  const std::string base =
      build_rfc9421_signature_base(upper_method, path, *bearer, out.content_digest, params);
  out.signature = std::string(HTTP_SIGNATURE_LABEL) +
                  "=:" + base::base64_encode(key.sign(base::as_bytes(base))) + ":";
  out.key_id = std::string(key_id);
  out.nonce = std::move(*nonce_text);
  out.created = when;
  return out;
}

}  // namespace quillmere::private_link
