#include "platform/webrtc/stun/credentials.hpp"

#include <openssl/evp.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/stun/errors.hpp"
#include "platform/webrtc/stun/message.hpp"

namespace webrtc::stun {

namespace {

base::Bytes md5(base::ByteView data) {
  base::Bytes out(16);
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr);
  out.resize(size);
  return out;
}

}  // namespace

base::SecretBytes short_term_key(std::string_view password) {
  auto bytes = base::as_bytes(password);
  return base::SecretBytes(base::Bytes(bytes.begin(), bytes.end()));
}

base::Result<base::SecretBytes> long_term_key(std::uint16_t algorithm, std::string_view username,
                                              std::string_view realm, std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  base::Bytes key;
  if (algorithm == kPasswordAlgorithmMd5) {
    key = md5(base::as_bytes(input));
  } else if (algorithm == kPasswordAlgorithmSha256) {
    auto digest = base::sha256(base::as_bytes(input));
    key.assign(digest.begin(), digest.end());
  } else {
    base::secure_wipe(input);
    return base::fail(errors::kUnknownPasswordAlgorithm, std::to_string(algorithm));
  }
  base::secure_wipe(input);
  return base::SecretBytes(std::move(key));
}

base::Bytes userhash(std::string_view username, std::string_view realm) {
  std::string input;
  input.append(username).append(":").append(realm);
  auto digest = base::sha256(base::as_bytes(input));
  return base::Bytes(digest.begin(), digest.end());
}

}  // namespace webrtc::stun
