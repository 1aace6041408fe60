#pragma once
// The crypto provider every private-link session installs in its WebRTC stack configuration:
// SRTP ciphers, HMAC-SHA1, SHA-1, SHA-256 and DTLS, all computed in-process.
//
// The five providers are process-wide immutable singletons; `make_crypto_provider` builds the
// per-session record that refers to them. Any thread may use the providers.

#include <memory>
#include <optional>
#include <string>

#include "platform/webrtc/dtls/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/srtp_ciphers.hpp"

namespace quillmere::private_link {

class PureSrtpProvider final : public webrtc::crypto::SrtpProvider {
 public:
  const webrtc::crypto::SrtpAesCmFactory& aes_cm_128_hmac_sha1_80() const override;
  const webrtc::crypto::SrtpAeadFactory<16>& aead_aes_128_gcm() const override;
  const webrtc::crypto::SrtpAeadFactory<32>& aead_aes_256_gcm() const override;
  void srtp_aes_128_ecb_round(base::ByteView key, base::ByteView input,
                              std::span<std::uint8_t> output) const override;
  void srtp_aes_256_ecb_round(base::ByteView key, base::ByteView input,
                              std::span<std::uint8_t> output) const override;
  std::string debug_text() const override { return "PureSrtpProvider"; }
};

class PureSha1HmacProvider final : public webrtc::crypto::HmacSha1Provider {
 public:
  base::Sha1Digest sign(base::ByteView key, std::span<const base::ByteView> pieces) const override;
  std::string debug_text() const override { return "PureSha1HmacProvider"; }
};

class PureSha1Provider final : public webrtc::crypto::Sha1Provider {
 public:
  base::Sha1Digest sha1(base::ByteView data) const override { return base::sha1(data); }
  std::string debug_text() const override { return "PureSha1Provider"; }
};

class PureSha256Provider final : public webrtc::crypto::Sha256Provider {
 public:
  base::Sha256Digest sha256(base::ByteView data) const override { return base::sha256(data); }
  std::string debug_text() const override { return "PureSha256Provider"; }
};

// Wraps exactly one DTLS endpoint; every operation forwards to it unchanged.
class PureDtlsInstance final : public webrtc::crypto::DtlsInstance {
 public:
  explicit PureDtlsInstance(std::unique_ptr<webrtc::dtls::Endpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}

  base::Status set_active(bool active, webrtc::dtls::Instant now) override {
    return endpoint_->set_active(active, now);
  }
  base::Status handle_packet(base::ByteView datagram, webrtc::dtls::Instant now) override {
    return endpoint_->handle_datagram(datagram, now);
  }
  base::Result<webrtc::dtls::Output> poll_output(std::span<std::uint8_t> buffer) override {
    return endpoint_->poll_output(buffer);
  }
  base::Status handle_timeout(webrtc::dtls::Instant now) override {
    return endpoint_->handle_timeout(now);
  }
  base::Status send_application_data(base::ByteView data) override {
    return endpoint_->send_application_data(data);
  }
  std::optional<bool> is_active() const override { return endpoint_->is_active(); }
  std::optional<std::uint16_t> protocol_version() const override {
    return endpoint_->protocol_version();
  }
  bool is_closing() const override { return endpoint_->is_closing(); }
  bool is_closed() const override { return endpoint_->is_closed(); }
  void close() override { endpoint_->close(); }
  void set_remote_fingerprint(const base::Sha256Digest& digest) override {
    endpoint_->set_remote_fingerprint(digest);
  }
  std::optional<base::Sha256Digest> peer_fingerprint() const override {
    return endpoint_->peer_fingerprint();
  }
  std::size_t max_application_data() const override { return endpoint_->max_application_data(); }

 private:
  std::unique_ptr<webrtc::dtls::Endpoint> endpoint_;
};

// Text that starts every error of `new_dtls`; the endpoint's own code and detail follow.
inline constexpr std::string_view kDtlsConfigErrorPrefix = "DTLS (OpenSSL) configuration failed: ";

class PureDtlsProvider final : public webrtc::crypto::DtlsProvider {
 public:
  // generate_self_signed_dtls_cert(), or nullopt on any failure (the code is dropped).
  std::optional<webrtc::crypto::DtlsCertificate> generate_certificate() const override;
  // An endpoint with the session settings: MTU `mtu` or 1150 (at least 64), handshake limit
  // 40 s, first retransmission after 1 s and at most 4 retransmissions per flight, 2^23 records
  // per key, client certificate required, 30 received and 10 outgoing records queued. Errors:
  // "crypto_error" with kDtlsConfigErrorPrefix + the endpoint's error in the detail.
  base::Result<std::unique_ptr<webrtc::crypto::DtlsInstance>> new_dtls(
      base::ByteView certificate_der, base::ByteView private_key_der, webrtc::dtls::Instant now,
      webrtc::dtls::Version version, std::optional<std::size_t> mtu) const override;
  bool is_test() const override { return false; }
  std::string debug_text() const override { return "PureDtlsProvider"; }
};

// The session's provider record over the shared singletons. Never fails.
std::shared_ptr<const webrtc::crypto::CryptoProvider> make_crypto_provider();

}  // namespace quillmere::private_link
