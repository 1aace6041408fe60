#include "src/private_link/webrtc_crypto/crypto_provider.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace quillmere::private_link {
namespace {

template <class T>
const T& singleton() {
  // Never destroyed: stack instances on detached workers may outlive static destructors.
  static const T* const instance = new T();
  return *instance;
}

}  // namespace

const webrtc::crypto::SrtpAesCmFactory& PureSrtpProvider::aes_cm_128_hmac_sha1_80() const {
  return singleton<SupAes128Cm>();
}

const webrtc::crypto::SrtpAeadFactory<16>& PureSrtpProvider::aead_aes_128_gcm() const {
  return singleton<SupAes128Gcm>();
}

const webrtc::crypto::SrtpAeadFactory<32>& PureSrtpProvider::aead_aes_256_gcm() const {
  return singleton<SupAes256Gcm>();
}

void PureSrtpProvider::srtp_aes_128_ecb_round(base::ByteView key, base::ByteView input,
                                              std::span<std::uint8_t> output) const {
  if (key.size() == 16) {
    srtp_aes_ecb_round(key, input, output);
  }
}

void PureSrtpProvider::srtp_aes_256_ecb_round(base::ByteView key, base::ByteView input,
                                              std::span<std::uint8_t> output) const {
  if (key.size() == 32) {
    srtp_aes_ecb_round(key, input, output);
  }
}

base::Sha1Digest PureSha1HmacProvider::sign(base::ByteView key,
                                            std::span<const base::ByteView> pieces) const {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  base::Sha1Digest out{};
  EVP_MAC_CTX* ctx = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key means "keep the previous key" to OpenSSL; an empty key needs a real pointer.
  static const std::uint8_t kEmpty = 0;
  bool ok = ctx != nullptr &&
            EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1;
  for (base::ByteView piece : pieces) {
    ok = ok && EVP_MAC_update(ctx, piece.data(), piece.size()) == 1;
  }
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    out.fill(0);
  }
  return out;
}

std::optional<webrtc::crypto::DtlsCertificate> PureDtlsProvider::generate_certificate() const {
  auto made = generate_self_signed_dtls_cert();
  if (!made) {
    return std::nullopt;
  }
  return std::move(*made);
}

base::Result<std::unique_ptr<webrtc::crypto::DtlsInstance>> PureDtlsProvider::new_dtls(
    base::ByteView certificate_der, base::ByteView private_key_der, webrtc::dtls::Instant now,
    webrtc::dtls::Version version, std::optional<std::size_t> mtu) const {
  webrtc::dtls::Config config;
  config.mtu = mtu.value_or(webrtc::dtls::kDefaultMtu);
  config.handshake_timeout = std::chrono::seconds(40);
  config.initial_retransmit = std::chrono::seconds(1);
  config.max_retransmits = 4;
  config.aead_record_limit = std::uint64_t{1} << 23;
  config.require_client_certificate = true;
  config.max_received_records = 30;
  config.max_outgoing_records = 10;
  auto endpoint =
      webrtc::dtls::Endpoint::create(certificate_der, private_key_der, now, version, config);
  if (!endpoint) {
    return base::fail(webrtc::crypto::kCryptoError, std::string(kDtlsConfigErrorPrefix) +
                                                        endpoint.error().code + ": " +
                                                        endpoint.error().detail);
  }
  return std::make_unique<PureDtlsInstance>(std::move(*endpoint));
}

std::shared_ptr<const webrtc::crypto::CryptoProvider> make_crypto_provider() {
  return std::make_shared<const webrtc::crypto::CryptoProvider>(webrtc::crypto::CryptoProvider{
      &singleton<PureSrtpProvider>(), &singleton<PureSha1HmacProvider>(),
      &singleton<PureSha1Provider>(), &singleton<PureSha256Provider>(),
      &singleton<PureDtlsProvider>()});
}

}  // namespace quillmere::private_link
