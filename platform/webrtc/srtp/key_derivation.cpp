#include "platform/webrtc/srtp/key_derivation.hpp"

#include <algorithm>
#include <array>

#include "platform/webrtc/srtp/errors.hpp"

namespace webrtc::srtp {

namespace {

base::SecretBytes copy_secret(base::ByteView bytes) {
  return base::SecretBytes(base::Bytes(bytes.begin(), bytes.end()));
}

}  // namespace

base::Result<DirectionalKeys> split_exported_keys(Profile profile, base::ByteView material,
                                                  bool local_is_dtls_client) {
  const ProfileSizes sizes = profile_sizes(profile);
  const std::size_t key = sizes.master_key;
  const std::size_t salt = sizes.master_salt;
  if (material.size() != 2 * (key + salt)) {
    return base::fail(errors::kBadKey, "exported keying material has the wrong size");
  }
  MasterKey client{copy_secret(material.subspan(0, key)),
                   copy_secret(material.subspan(2 * key, salt))};
  MasterKey server{copy_secret(material.subspan(key, key)),
                   copy_secret(material.subspan(2 * key + salt, salt))};
  if (local_is_dtls_client) {
    return DirectionalKeys{std::move(client), std::move(server)};
  }
  return DirectionalKeys{std::move(server), std::move(client)};
}

base::Result<base::SecretBytes> derive_session_key(const crypto::SrtpProvider& provider,
                                                   base::ByteView master_key,
                                                   base::ByteView master_salt, KeyLabel label,
                                                   std::size_t length) {
  if ((master_key.size() != 16 && master_key.size() != 32) ||
      (master_salt.size() != 12 && master_salt.size() != 14)) {
    return base::fail(errors::kBadKey, "master key or salt length");
  }
  // x = (label || r) XOR master_salt with r = 0; the counter occupies the last two bytes.
  std::array<std::uint8_t, 16> block{};
  std::copy(master_salt.begin(), master_salt.end(), block.begin());
  block[7] ^= static_cast<std::uint8_t>(label);
  base::Bytes out(length);
  std::array<std::uint8_t, 32> round{};
  for (std::size_t offset = 0, counter = 0; offset < length; offset += 16, ++counter) {
    block[14] = static_cast<std::uint8_t>(counter >> 8);
    block[15] = static_cast<std::uint8_t>(counter);
    if (master_key.size() == 16) {
      provider.srtp_aes_128_ecb_round(master_key, block, round);
    } else {
      provider.srtp_aes_256_ecb_round(master_key, block, round);
    }
    std::copy_n(round.begin(), std::min<std::size_t>(16, length - offset), out.begin() + offset);
  }
  base::secure_wipe(round.data(), round.size());
  return base::SecretBytes(std::move(out));
}

}  // namespace webrtc::srtp
