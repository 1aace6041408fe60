// Fuzzes the readers of outside text in the private-link crypto: public-key texts, channel-auth
// signature texts, DTLS fingerprint texts, and the request path and authorization rules. The
// first byte picks the reader; the rest is the text. Aborts on a broken invariant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/private_link/crypto.hpp"
#include "src/private_link/http_signature.hpp"

namespace {

using namespace quillmere::private_link;

constexpr std::string_view kKeyA = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr std::string_view kDeviceA = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr std::string_view kDeviceB = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b";
constexpr std::string_view kLink = "0b7e4a52-3f1d-4c8e-9a6b-2d5f8e1c7a90";
constexpr std::string_view kNonce = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";
constexpr std::string_view kFingerprint =
    "sha-256 AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:"
    "AB:AB:AB:AB";

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

const Ed25519SigningKey& key() {
  static const Ed25519SigningKey* k =
      new Ed25519SigningKey(Ed25519SigningKey::from_seed(base::Bytes(32, 9)).value());
  return *k;
}

void public_key_text(std::string_view text) {
  auto key = decode_public_key_b64url(text);
  auto fingerprint = short_key_fingerprint(text);
  check(key.has_value() == fingerprint.has_value());
  if (key) {
    check(encode_public_key_b64url(key->bytes()) == text);  // one text per key
    check(fingerprint->size() == SHORT_FINGERPRINT_CHARS);
  }
  auto sas = compute_sas("e", "u", "p", "pair", kDeviceA, text, kDeviceB, kKeyA);
  check(sas.has_value() == key.has_value());
  if (sas) {
    check(sas->code.size() == SAS_CODE_CHARS);
  }
}

void signature_text(std::string_view text) {
  auto r = verify_channel_auth(kKeyA, kLink, "p", kDeviceA, kDeviceB, kFingerprint, kFingerprint,
                               kFingerprint, kFingerprint, "offerer", kNonce, text);
  check(!r);  // no text is a signature of key A over this channel text
}

void fingerprint_text(std::string_view text) {
  auto canonical = canonical_dtls_fingerprint(text);
  if (canonical) {
    check(canonical_dtls_fingerprint(*canonical).value() == *canonical);
  }
  auto bytes = channel_auth_signing_bytes(kLink, "p", kDeviceA, kDeviceB, text, kFingerprint,
                                          "offerer", kNonce);
  check(bytes.has_value() == canonical.has_value());
}

void request_text(std::string_view text) {
  const std::size_t split = text.find('\x01');
  const std::string_view path = text.substr(0, split);
  const std::string_view auth =
      split == std::string_view::npos ? "Bearer t" : text.substr(split + 1);
  auto h = sign_http_request(key(), kDeviceA, "POST", path, auth, text, 1, kNonce);
  if (h) {
    check(path.starts_with(PRIVATE_LINK_PATH_PREFIX));
    check(h->signature.size() == 5 + 90);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      public_key_text(text);
      break;
    case 1:
      signature_text(text);
      break;
    case 2:
      fingerprint_text(text);
      break;
    default:
      request_text(text);
      break;
  }
  return 0;
}
