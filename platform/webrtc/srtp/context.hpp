#pragma once
// One SRTP/SRTCP cryptographic context (RFC 3711 §3.2): a master key, the session keys derived
// from it and per-SSRC rollover counters, sequence tracking and replay windows. A DTLS-SRTP
// session uses two of them (see Session): one with the local key to protect, one with the
// peer's key to unprotect.
//
// Sans-IO and single-threaded: the owner (the stack) calls it from one thread at a time.
//
//   auto keys = split_exported_keys(profile, material, /*local_is_dtls_client=*/true);
//   auto session = Session::create(provider, profile, *keys);
//   auto wire = session->protect_rtp(rtp_packet);   // SRTP bytes to send
//   auto plain = session->unprotect_rtp(datagram);  // RTP bytes, or an error to drop it

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/dtls/crypto_provider.hpp"
#include "platform/webrtc/srtp/key_derivation.hpp"
#include "platform/webrtc/srtp/profile.hpp"
#include "platform/webrtc/srtp/replay_window.hpp"

namespace webrtc::srtp {

struct ContextLimits {
  std::size_t max_streams = 64;  // SSRCs tracked per direction; state is made only after auth
};

class Context {
 public:
  // Derives the session keys. Fails "srtp_bad_key" on key or salt lengths that do not match
  // the profile. `provider` must outlive the context.
  [[nodiscard]] static base::Result<Context> create(const crypto::CryptoProvider& provider,
                                                    Profile profile, base::ByteView master_key,
                                                    base::ByteView master_salt,
                                                    ContextLimits limits = {});

  // RTP -> SRTP. Fails "srtp_bad_packet" (not RTP), "srtp_replay" (this SSRC and index were
  // already protected: reusing a key stream would leak plaintext), "srtp_index_exhausted",
  // "srtp_too_many_streams", "srtp_crypto_failed".
  [[nodiscard]] base::Result<base::Bytes> protect_rtp(base::ByteView packet);
  // SRTP -> RTP. Fails "srtp_bad_packet", "srtp_too_short", "srtp_replay", "srtp_auth_failed",
  // "srtp_too_many_streams". A failed packet changes no state.
  [[nodiscard]] base::Result<base::Bytes> unprotect_rtp(base::ByteView packet);
  // RTCP compound -> SRTCP (always encrypted, E flag set). Errors as protect_rtp.
  [[nodiscard]] base::Result<base::Bytes> protect_rtcp(base::ByteView packet);
  // SRTCP -> RTCP. Errors as unprotect_rtp; an unencrypted SRTCP packet (E = 0) is refused as
  // "srtp_bad_packet".
  [[nodiscard]] base::Result<base::Bytes> unprotect_rtcp(base::ByteView packet);

  Profile profile() const { return profile_; }

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

 private:
  struct Keys;
  struct RtpStream {
    std::uint32_t roc = 0;
    std::uint16_t highest_seq = 0;
    ReplayWindow window;
  };
  struct RtcpStream {
    std::uint32_t next_index = 0;  // outbound
    ReplayWindow window;           // inbound
  };

  Context(const crypto::CryptoProvider& provider, Profile profile, ContextLimits limits);

  const crypto::CryptoProvider* provider_;
  Profile profile_;
  ContextLimits limits_;
  std::unique_ptr<Keys> rtp_keys_;
  std::unique_ptr<Keys> rtcp_keys_;
  std::unordered_map<std::uint32_t, RtpStream> rtp_streams_;
  std::unordered_map<std::uint32_t, RtcpStream> rtcp_streams_;

  [[nodiscard]] base::Result<std::uint64_t> guess_index(std::uint32_t ssrc, std::uint16_t seq,
                                                        bool outbound) const;
  [[nodiscard]] base::Status ensure_room(bool known, std::size_t streams) const;
  void commit_rtp(std::uint32_t ssrc, std::uint64_t index);
  [[nodiscard]] base::Status encrypt_rtp(std::uint32_t ssrc, std::uint64_t index,
                                         base::ByteView header, base::ByteView payload,
                                         base::Bytes& out);
  [[nodiscard]] base::Status decrypt_rtp(std::uint32_t ssrc, std::uint64_t index,
                                         base::ByteView packet, std::size_t header,
                                         base::Bytes& out);
};

// The two contexts of a DTLS-SRTP association.
class Session {
 public:
  [[nodiscard]] static base::Result<Session> create(const crypto::CryptoProvider& provider,
                                                    Profile profile, const DirectionalKeys& keys,
                                                    ContextLimits limits = {});

  [[nodiscard]] base::Result<base::Bytes> protect_rtp(base::ByteView p) {
    return outbound_.protect_rtp(p);
  }
  [[nodiscard]] base::Result<base::Bytes> protect_rtcp(base::ByteView p) {
    return outbound_.protect_rtcp(p);
  }
  [[nodiscard]] base::Result<base::Bytes> unprotect_rtp(base::ByteView p) {
    return inbound_.unprotect_rtp(p);
  }
  [[nodiscard]] base::Result<base::Bytes> unprotect_rtcp(base::ByteView p) {
    return inbound_.unprotect_rtcp(p);
  }

 private:
  Session(Context outbound, Context inbound)
      : outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}
  Context outbound_;
  Context inbound_;
};

}  // namespace webrtc::srtp
