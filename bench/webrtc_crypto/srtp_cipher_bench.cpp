// SRTP cipher figures for 1200-byte packets (a full video RTP payload), in packets per second:
//   - AES-128-GCM encrypt and decrypt through the provider's cipher objects;
//   - AES-CM-128 encrypt (key expanded per packet, as the provider does);
// followed by `openssl speed -evp aes-128-gcm` on the same size, run by this program, for a
// reference of what the library alone reaches on this machine.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <vector>

#include "bench/support/command_lines.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"

namespace {

using quillmere::private_link::PureSrtpProvider;
using webrtc::crypto::SrtpDirection;

constexpr std::size_t kPacket = 1200;

const PureSrtpProvider& provider() {
  static const auto* p = new PureSrtpProvider();
  return *p;
}

void BM_Aes128GcmEncrypt(benchmark::State& state) {
  auto cipher = provider().aead_aes_128_gcm().create_cipher({}, SrtpDirection::kOutbound);
  const std::vector<std::uint8_t> payload(kPacket, 0x42);
  const std::array<std::uint8_t, 12> header{0x80, 0x60, 0x12, 0x34};
  std::vector<std::uint8_t> out(kPacket + 16);
  std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) {
    ++nonce[11];
    benchmark::DoNotOptimize(cipher->encrypt(nonce, header, payload, out));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacket));
}

void BM_Aes128GcmDecrypt(benchmark::State& state) {
  auto cipher = provider().aead_aes_128_gcm().create_cipher({}, SrtpDirection::kInbound);
  const std::vector<std::uint8_t> payload(kPacket, 0x42);
  const std::array<std::uint8_t, 12> header{0x80, 0x60, 0x12, 0x34};
  const std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> sealed(kPacket + 16);
  if (!cipher->encrypt(nonce, header, payload, sealed)) {
    state.SkipWithError("encrypt failed");
    return;
  }
  std::vector<std::uint8_t> out(kPacket);
  const base::ByteView aad[] = {header};
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher->decrypt(nonce, aad, sealed, out));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacket));
}

void BM_Aes128CmEncrypt(benchmark::State& state) {
  auto cipher = provider().aes_cm_128_hmac_sha1_80().create_cipher({}, SrtpDirection::kOutbound);
  const std::vector<std::uint8_t> payload(kPacket, 0x42);
  std::vector<std::uint8_t> out(kPacket);
  std::array<std::uint8_t, 16> iv{};
  for (auto _ : state) {
    ++iv[13];
    cipher->encrypt(iv, payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacket));
}

BENCHMARK(BM_Aes128GcmEncrypt);
BENCHMARK(BM_Aes128GcmDecrypt);
BENCHMARK(BM_Aes128CmEncrypt);

void print_openssl_speed() {
  std::printf("\nReference, same run: openssl speed -evp aes-128-gcm -bytes 1200 -seconds 2\n");
  const bool ran = bench_support::for_each_output_line(
      "openssl speed -evp aes-128-gcm -bytes 1200 -seconds 2 2>/dev/null", [](const char* line) {
        double kbytes = 0;
        if (std::sscanf(line, "AES-128-GCM %lfk", &kbytes) == 1) {
          std::printf("  AES-128-GCM %.0f kB/s = %.0f packets/s of 1200 bytes\n", kbytes,
                      kbytes * 1000 / 1200);
        }
      });
  if (!ran) {
    std::printf("  (openssl not available)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_openssl_speed();
  return 0;
}
