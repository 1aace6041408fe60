#pragma once
// Shared keys, ids and golden texts of the private-link crypto tests. The golden values were
// computed by the independent checker crypto_crosscheck.py.

#include <string>
#include <string_view>

#include "platform/base/hex.hpp"
#include "src/private_link/signing_key.hpp"

namespace quillmere::private_link::fixtures {

// RFC 8032 §7.1 TEST 1, 2 and 3 keys.
inline constexpr const char* SEED_A_HEX =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* KEY_A_HEX =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr const char* KEY_A_TEXT = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
inline constexpr const char* KEY_A_FINGERPRINT = "21FE-31DF-A154-A261";
inline constexpr const char* KEY_B_TEXT = "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw";
inline constexpr const char* KEY_B_FINGERPRINT = "39F7-13D0-A644-253F";
inline constexpr const char* KEY_C_TEXT = "_FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU";

inline constexpr const char* DEVICE_A = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
inline constexpr const char* DEVICE_B = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b";
inline constexpr const char* LINK_ID = "0b7e4a52-3f1d-4c8e-9a6b-2d5f8e1c7a90";
inline constexpr const char* NONCE = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";

inline constexpr const char* FINGERPRINT_A =
    "sha-256 AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:"
    "AB:AB:AB:AB";
inline constexpr const char* FINGERPRINT_B =
    "sha-256 0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:0C:"
    "0C:0C:0C:D9";

// Device A, offerer, to device B on LINK_ID in project "Launch plan".
inline const std::string CHANNEL_AUTH_TEXT =
    std::string(
        "quillmere-private-link-auth-v1\n1\n0b7e4a52-3f1d-4c8e-9a6b-2d5f8e1c7a90\nLaunch plan\n"
        "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f\n1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b\n") +
    std::string(FINGERPRINT_A) + "\n" + std::string(FINGERPRINT_B) +
    "\nofferer\nc3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";
inline constexpr const char* CHANNEL_AUTH_SIGNATURE =
    "9v4IBOLcteh6RXlB/5s0IP0Ck9MjDo9nj4zUdiXFTuARADZJsvuu68O8KH1Ei4AQADHORgJ7hQ28VL2vfpxTDQ==";

inline const Ed25519SigningKey& key_a() {
  static const Ed25519SigningKey* key = new Ed25519SigningKey(
      Ed25519SigningKey::from_seed(base::hex_decode(SEED_A_HEX).value()).value());
  return *key;
}

}  // namespace quillmere::private_link::fixtures
