#include "platform/webrtc/srtp/context.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/webrtc/srtp/errors.hpp"
#include "platform/webrtc/srtp/iv.hpp"

namespace webrtc::srtp {

namespace {

constexpr std::size_t kRtcpHeader = 8;
constexpr std::size_t kRtcpTrailer = 4;  // E flag and 31-bit SRTCP index
constexpr std::uint32_t kEncryptedFlag = 0x80000000U;
constexpr std::uint64_t kMaxRtpIndex = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t kMaxRtcpIndex = 0x7fffffffU;

base::Error error(base::ErrorCode code, std::string detail) {
  return base::Error{code, std::move(detail)};
}

std::uint32_t read_u32(base::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Fixed header, CSRCs and header extension: the part SRTP leaves in the clear (RFC 3711 §3.1).
std::optional<std::size_t> rtp_header_size(base::ByteView p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) {
    return std::nullopt;
  }
  std::size_t size = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0f)};
  if ((p[0] & 0x10) != 0) {
    if (p.size() < size + 4) {
      return std::nullopt;
    }
    size += 4 + 4 * ((std::size_t{p[size + 2]} << 8) | p[size + 3]);
  }
  if (size > p.size()) {
    return std::nullopt;
  }
  return size;
}

bool is_rtcp(base::ByteView p) {
  return p.size() >= kRtcpHeader && (p[0] >> 6) == 2;
}

}  // namespace

struct Context::Keys {
  std::unique_ptr<crypto::SrtpAesCmCipher> cm;
  std::unique_ptr<crypto::SrtpAeadCipher> aead;
  base::SecretBytes auth_key;
  base::SecretBytes salt;
  std::size_t tag = 0;

  base::Bytes tag_of(const crypto::HmacSha1Provider& hmac, base::ByteView authenticated,
                     base::ByteView roc) const {
    const std::array<base::ByteView, 2> pieces{authenticated, roc};
    const auto digest = hmac.sign(auth_key.view(), std::span(pieces.data(), roc.empty() ? 1 : 2));
    return base::Bytes(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(tag));
  }
};

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> to_array(base::ByteView v) {
  std::array<std::uint8_t, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

base::Result<base::SecretBytes> derive(const crypto::SrtpProvider& p, base::ByteView key,
                                       base::ByteView salt, KeyLabel label, std::size_t length) {
  return derive_session_key(p, key, salt, label, length);
}

}  // namespace

Context::Context(const crypto::CryptoProvider& provider, Profile profile, ContextLimits limits)
    : provider_(&provider), profile_(profile), limits_(limits) {}

Context::~Context() = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

base::Result<Context> Context::create(const crypto::CryptoProvider& provider, Profile profile,
                                      base::ByteView master_key, base::ByteView master_salt,
                                      ContextLimits limits) {
  const ProfileSizes sizes = profile_sizes(profile);
  if (master_key.size() != sizes.master_key || master_salt.size() != sizes.master_salt) {
    return base::fail(errors::kBadKey, "master key or salt length for the profile");
  }
  Context context(provider, profile, limits);
  const auto make = [&](KeyLabel enc, KeyLabel auth, KeyLabel salt,
                        std::size_t tag) -> base::Result<std::unique_ptr<Keys>> {
    auto k = std::make_unique<Keys>();
    auto cipher_key = derive(*provider.srtp, master_key, master_salt, enc, sizes.master_key);
    auto salt_key = derive(*provider.srtp, master_key, master_salt, salt, sizes.master_salt);
    if (!cipher_key || !salt_key) {
      return base::fail(errors::kBadKey);
    }
    k->salt = std::move(*salt_key);
    k->tag = tag;
    const auto dir = crypto::SrtpDirection::kOutbound;
    if (profile == Profile::kAeadAes256Gcm) {
      k->aead =
          provider.srtp->aead_aes_256_gcm().create_cipher(to_array<32>(cipher_key->view()), dir);
    } else if (profile == Profile::kAeadAes128Gcm) {
      k->aead =
          provider.srtp->aead_aes_128_gcm().create_cipher(to_array<16>(cipher_key->view()), dir);
    } else {
      k->cm = provider.srtp->aes_cm_128_hmac_sha1_80().create_cipher(
          to_array<16>(cipher_key->view()), dir);
      auto auth_key = derive(*provider.srtp, master_key, master_salt, auth, 20);
      if (!auth_key) {
        return base::fail(std::move(auth_key.error()));
      }
      k->auth_key = std::move(*auth_key);
    }
    return k;
  };
  auto rtp = make(KeyLabel::kRtpEncryption, KeyLabel::kRtpAuthentication, KeyLabel::kRtpSalt,
                  sizes.rtp_tag);
  if (!rtp) {
    return base::fail(std::move(rtp.error()));
  }
  auto rtcp = make(KeyLabel::kRtcpEncryption, KeyLabel::kRtcpAuthentication, KeyLabel::kRtcpSalt,
                   sizes.rtcp_tag);
  if (!rtcp) {
    return base::fail(std::move(rtcp.error()));
  }
  context.rtp_keys_ = std::move(*rtp);
  context.rtcp_keys_ = std::move(*rtcp);
  return context;
}

// RFC 3711 Appendix A: the index whose ROC puts `seq` closest to the highest sequence seen.
base::Result<std::uint64_t> Context::guess_index(std::uint32_t ssrc, std::uint16_t seq,
                                                 bool outbound) const {
  const auto it = rtp_streams_.find(ssrc);
  if (it == rtp_streams_.end() || it->second.window.empty()) {
    return std::uint64_t{seq};
  }
  const RtpStream& s = it->second;
  std::int64_t roc = s.roc;
  if (s.highest_seq < 0x8000) {
    if (seq > s.highest_seq && seq - s.highest_seq > 0x8000) {
      --roc;
    }
  } else if (s.highest_seq - 0x8000 > seq) {
    ++roc;
  }
  if (roc < 0) {
    return base::fail(error(errors::kReplay, "index before the first packet"));
  }
  const std::uint64_t index = (static_cast<std::uint64_t>(roc) << 16) | seq;
  if (index > kMaxRtpIndex) {
    return base::fail(error(errors::kIndexExhausted, "RTP index"));
  }
  if (!s.window.check(index)) {
    return base::fail(
        error(errors::kReplay, outbound ? "index already protected" : "replayed or too old"));
  }
  return index;
}

base::Status Context::ensure_room(bool known, std::size_t streams) const {
  if (known || streams < limits_.max_streams) {
    return {};
  }
  return base::fail(error(errors::kTooManyStreams, "SSRC limit reached"));
}

void Context::commit_rtp(std::uint32_t ssrc, std::uint64_t index) {
  RtpStream& s = rtp_streams_[ssrc];
  if (s.window.empty() || index > s.window.highest()) {
    s.roc = static_cast<std::uint32_t>(index >> 16);
    s.highest_seq = static_cast<std::uint16_t>(index);
  }
  s.window.accept(index);
}

base::Status Context::encrypt_rtp(std::uint32_t ssrc, std::uint64_t index, base::ByteView header,
                                  base::ByteView payload, base::Bytes& out) {
  const Keys& k = *rtp_keys_;
  out.assign(header.begin(), header.end());
  if (k.aead) {
    out.resize(header.size() + payload.size() + 16);
    const auto iv = gcm_iv(k.salt.view(), ssrc, index);
    auto status = k.aead->encrypt(iv, header, payload, std::span(out).subspan(header.size()));
    if (!status) {
      return base::fail(error(errors::kCryptoFailed, status.error().detail));
    }
    return {};
  }
  out.resize(header.size() + payload.size());
  k.cm->encrypt(cm_iv(k.salt.view(), ssrc, index), payload, std::span(out).subspan(header.size()));
  std::array<std::uint8_t, 4> roc{};
  put_u32(roc.data(), static_cast<std::uint32_t>(index >> 16));
  const base::Bytes tag = k.tag_of(*provider_->hmac_sha1, out, roc);
  out.insert(out.end(), tag.begin(), tag.end());
  return {};
}

base::Result<base::Bytes> Context::protect_rtp(base::ByteView packet) {
  const auto header = rtp_header_size(packet);
  if (!header) {
    return base::fail(error(errors::kBadPacket, "not an RTP packet"));
  }
  const std::uint32_t ssrc = read_u32(packet, 8);
  const auto seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  auto room = ensure_room(rtp_streams_.contains(ssrc), rtp_streams_.size());
  if (!room) {
    return base::fail(std::move(room.error()));
  }
  auto index = guess_index(ssrc, seq, true);
  if (!index) {
    return base::fail(std::move(index.error()));
  }
  base::Bytes out;
  auto status = encrypt_rtp(ssrc, *index, packet.first(*header), packet.subspan(*header), out);
  if (!status) {
    return base::fail(std::move(status.error()));
  }
  commit_rtp(ssrc, *index);
  return out;
}

base::Status Context::decrypt_rtp(std::uint32_t ssrc, std::uint64_t index, base::ByteView packet,
                                  std::size_t header, base::Bytes& out) {
  const Keys& k = *rtp_keys_;
  out.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header));
  if (k.aead) {
    out.resize(packet.size() - 16);
    const auto iv = gcm_iv(k.salt.view(), ssrc, index);
    const std::array<base::ByteView, 1> aad{packet.first(header)};
    auto n = k.aead->decrypt(iv, aad, packet.subspan(header), std::span(out).subspan(header));
    if (!n) {
      return base::fail(error(errors::kAuthFailed, "GCM tag mismatch"));
    }
    return {};
  }
  const base::ByteView authenticated = packet.first(packet.size() - k.tag);
  std::array<std::uint8_t, 4> roc{};
  put_u32(roc.data(), static_cast<std::uint32_t>(index >> 16));
  const base::Bytes tag = k.tag_of(*provider_->hmac_sha1, authenticated, roc);
  if (!base::constant_time_equal(tag, packet.subspan(authenticated.size()))) {
    return base::fail(error(errors::kAuthFailed, "HMAC-SHA1 tag mismatch"));
  }
  out.resize(authenticated.size());
  k.cm->decrypt(cm_iv(k.salt.view(), ssrc, index), authenticated.subspan(header),
                std::span(out).subspan(header));
  return {};
}

base::Result<base::Bytes> Context::unprotect_rtp(base::ByteView packet) {
  const std::size_t tag = rtp_keys_->tag;
  if (packet.size() < 12 + tag) {
    return base::fail(error(errors::kTooShort, "SRTP packet"));
  }
  const auto header = rtp_header_size(packet.first(packet.size() - tag));
  if (!header) {
    return base::fail(error(errors::kBadPacket, "not an SRTP packet"));
  }
  const std::uint32_t ssrc = read_u32(packet, 8);
  const auto seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  auto room = ensure_room(rtp_streams_.contains(ssrc), rtp_streams_.size());
  if (!room) {
    return base::fail(std::move(room.error()));
  }
  auto index = guess_index(ssrc, seq, false);
  if (!index) {
    return base::fail(std::move(index.error()));
  }
  base::Bytes out;
  auto status = decrypt_rtp(ssrc, *index, packet, *header, out);
  if (!status) {
    return base::fail(std::move(status.error()));
  }
  commit_rtp(ssrc, *index);
  return out;
}

base::Result<base::Bytes> Context::protect_rtcp(base::ByteView packet) {
  if (!is_rtcp(packet)) {
    return base::fail(error(errors::kBadPacket, "not an RTCP packet"));
  }
  const std::uint32_t ssrc = read_u32(packet, 4);
  auto room = ensure_room(rtcp_streams_.contains(ssrc), rtcp_streams_.size());
  if (!room) {
    return base::fail(std::move(room.error()));
  }
  RtcpStream& stream = rtcp_streams_[ssrc];
  if (stream.next_index > kMaxRtcpIndex) {
    return base::fail(error(errors::kIndexExhausted, "SRTCP index"));
  }
  const std::uint32_t index = stream.next_index;
  const Keys& k = *rtcp_keys_;
  std::array<std::uint8_t, 4> trailer{};
  put_u32(trailer.data(), kEncryptedFlag | index);
  const base::ByteView header = packet.first(kRtcpHeader);
  const base::ByteView body = packet.subspan(kRtcpHeader);
  // Sized once up front: header, body, GCM tag or nothing, trailer, HMAC tag or nothing.
  const std::size_t tag = k.aead ? 16 : k.tag;
  base::Bytes out(kRtcpHeader + body.size() + tag + kRtcpTrailer);
  std::copy(header.begin(), header.end(), out.begin());
  const auto sealed = std::span(out).subspan(kRtcpHeader, body.size() + (k.aead ? 16 : 0));
  if (k.aead) {
    // RFC 7714 §9.1: AAD = the first 8 octets || E flag and SRTCP index.
    std::array<std::uint8_t, kRtcpHeader + kRtcpTrailer> aad{};
    std::copy(header.begin(), header.end(), aad.begin());
    std::copy(trailer.begin(), trailer.end(), aad.begin() + kRtcpHeader);
    auto status = k.aead->encrypt(gcm_iv(k.salt.view(), ssrc, index), aad, body, sealed);
    if (!status) {
      return base::fail(error(errors::kCryptoFailed, status.error().detail));
    }
    std::copy(trailer.begin(), trailer.end(), out.end() - kRtcpTrailer);
  } else {
    k.cm->encrypt(cm_iv(k.salt.view(), ssrc, index), body, sealed);
    const std::size_t trailer_at = kRtcpHeader + body.size();
    std::copy(trailer.begin(), trailer.end(),
              out.begin() + static_cast<std::ptrdiff_t>(trailer_at));
    const base::Bytes mac =
        k.tag_of(*provider_->hmac_sha1, base::ByteView(out).first(trailer_at + kRtcpTrailer), {});
    std::copy(mac.begin(), mac.end(), out.end() - static_cast<std::ptrdiff_t>(tag));
  }
  ++stream.next_index;
  return out;
}

base::Result<base::Bytes> Context::unprotect_rtcp(base::ByteView packet) {
  const Keys& k = *rtcp_keys_;
  const std::size_t tag = k.aead ? 0 : k.tag;  // GCM's tag sits inside, before the trailer
  const std::size_t min = kRtcpHeader + kRtcpTrailer + (k.aead ? 16 : k.tag);
  if (packet.size() < min) {
    return base::fail(error(errors::kTooShort, "SRTCP packet"));
  }
  if (!is_rtcp(packet)) {
    return base::fail(error(errors::kBadPacket, "not an SRTCP packet"));
  }
  const std::size_t trailer_at = packet.size() - tag - kRtcpTrailer;
  const std::uint32_t word = read_u32(packet, trailer_at);
  if ((word & kEncryptedFlag) == 0) {
    return base::fail(error(errors::kBadPacket, "unencrypted SRTCP is not accepted"));
  }
  const std::uint32_t index = word & kMaxRtcpIndex;
  const std::uint32_t ssrc = read_u32(packet, 4);
  const auto it = rtcp_streams_.find(ssrc);
  if (it != rtcp_streams_.end() && !it->second.window.check(index)) {
    return base::fail(error(errors::kReplay, "SRTCP index replayed or too old"));
  }
  auto room = ensure_room(it != rtcp_streams_.end(), rtcp_streams_.size());
  if (!room) {
    return base::fail(std::move(room.error()));
  }
  base::Bytes out(packet.begin(), packet.begin() + kRtcpHeader);
  if (k.aead) {
    const base::ByteView sealed = packet.subspan(kRtcpHeader, trailer_at - kRtcpHeader);
    const std::array<base::ByteView, 2> aad{packet.first(kRtcpHeader),
                                            packet.subspan(trailer_at, kRtcpTrailer)};
    out.resize(kRtcpHeader + sealed.size() - 16);
    auto n = k.aead->decrypt(gcm_iv(k.salt.view(), ssrc, index), aad, sealed,
                             std::span(out).subspan(kRtcpHeader));
    if (!n) {
      return base::fail(error(errors::kAuthFailed, "GCM tag mismatch"));
    }
  } else {
    const base::ByteView authenticated = packet.first(packet.size() - tag);
    const base::Bytes expected = k.tag_of(*provider_->hmac_sha1, authenticated, {});
    if (!base::constant_time_equal(expected, packet.subspan(authenticated.size()))) {
      return base::fail(error(errors::kAuthFailed, "HMAC-SHA1 tag mismatch"));
    }
    out.resize(trailer_at);
    k.cm->decrypt(cm_iv(k.salt.view(), ssrc, index),
                  packet.subspan(kRtcpHeader, trailer_at - kRtcpHeader),
                  std::span(out).subspan(kRtcpHeader));
  }
  rtcp_streams_[ssrc].window.accept(index);
  return out;
}

base::Result<Session> Session::create(const crypto::CryptoProvider& provider, Profile profile,
                                      const DirectionalKeys& keys, ContextLimits limits) {
  auto out =
      Context::create(provider, profile, keys.local.key.view(), keys.local.salt.view(), limits);
  if (!out) {
    return base::fail(std::move(out.error()));
  }
  auto in =
      Context::create(provider, profile, keys.remote.key.view(), keys.remote.salt.view(), limits);
  if (!in) {
    return base::fail(std::move(in.error()));
  }
  return Session(std::move(*out), std::move(*in));
}

}  // namespace webrtc::srtp
