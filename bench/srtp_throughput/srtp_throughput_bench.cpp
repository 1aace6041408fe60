// SRTP protect and unprotect throughput of full video packets (1200-byte RTP packets) for every
// profile, in MB/s of RTP bytes, plus SRTCP for a small feedback packet. Prints only.
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/webrtc/srtp/context.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"

namespace {

using webrtc::srtp::Context;
using webrtc::srtp::Profile;

constexpr std::size_t kPacket = 1200;
constexpr int kPackets = 200'000;

struct Named {
  const char* name;
  Profile profile;
};

Context make(const webrtc::crypto::CryptoProvider& provider, Profile profile) {
  const auto sizes = webrtc::srtp::profile_sizes(profile);
  const base::Bytes key(sizes.master_key, 0x11), salt(sizes.master_salt, 0x22);
  return Context::create(provider, profile, key, salt).value();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const webrtc::crypto::CryptoProvider& provider, const Named& n) {
  Context sender = make(provider, n.profile);
  Context receiver = make(provider, n.profile);
  base::Bytes packet(kPacket, 0x42);
  packet[0] = 0x80;
  packet[1] = 0x66;
  std::vector<base::Bytes> wire;
  wire.reserve(kPackets);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    packet[2] = static_cast<std::uint8_t>(i >> 8);
    packet[3] = static_cast<std::uint8_t>(i);
    packet[8] = static_cast<std::uint8_t>(i >> 16);  // a new SSRC every 65536 packets
    wire.push_back(sender.protect_rtp(packet).value());
  }
  const double protect = seconds_since(start);
  start = std::chrono::steady_clock::now();
  std::size_t ok = 0;
  for (const auto& w : wire)
    ok += receiver.unprotect_rtp(w).has_value() ? 1 : 0;
  const double unprotect = seconds_since(start);
  const double mb = static_cast<double>(kPackets) * kPacket / 1e6;
  std::printf("%-12s protect %8.1f MB/s  unprotect %8.1f MB/s  (%zu/%d verified)\n", n.name,
              mb / protect, mb / unprotect, ok, kPackets);
}

}  // namespace

int main() {
  const auto provider = quillmere::private_link::make_crypto_provider();
  std::printf("SRTP, %zu-byte RTP packets, %d packets per direction\n", kPacket, kPackets);
  for (const Named& n :
       {Named{"cm_sha1_80", Profile::kAes128CmSha1_80},
        Named{"cm_sha1_32", Profile::kAes128CmSha1_32}, Named{"gcm_128", Profile::kAeadAes128Gcm},
        Named{"gcm_256", Profile::kAeadAes256Gcm}}) {
    run(*provider, n);
  }
  return 0;
}
