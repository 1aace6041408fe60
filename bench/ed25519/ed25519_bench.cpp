// Ed25519 figures for the device keys: signs and strict verifies per second of a 256-byte text
// (the size of a channel-authentication text), followed by `openssl speed ed25519`, run by this
// program, for what the library alone reaches on this machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/support/command_lines.hpp"
#include "src/private_link/signing_key.hpp"

namespace {

using quillmere::private_link::Ed25519SigningKey;

const std::vector<std::uint8_t> kMessage(256, 0x5a);

const Ed25519SigningKey& key() {
  static const auto* k = [] {
    const std::vector<std::uint8_t> seed(32, 0x07);
    return new Ed25519SigningKey(std::move(*Ed25519SigningKey::from_seed(seed)));
  }();
  return *k;
}

void BM_Sign(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(key().sign(kMessage));
  }
  state.counters["signs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const auto verifying = key().verifying_key();
  const auto signature = key().sign(kMessage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verifying.verify(kMessage, signature));
  }
  state.counters["verifies_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify);

void print_openssl_speed() {
  std::printf("\nReference, same run: openssl speed -seconds 2 ed25519\n");
  const bool ran = bench_support::for_each_output_line(
      "openssl speed -seconds 2 ed25519 2>/dev/null", [](const char* line) {
        double sign_s = 0, verify_s = 0, signs = 0, verifies = 0;
        if (std::sscanf(line, " 253 bits EdDSA (Ed25519) %lfs %lfs %lf %lf", &sign_s, &verify_s,
                        &signs, &verifies) == 4) {
          std::printf("  OpenSSL Ed25519: %.0f signs/s, %.0f verifies/s\n", signs, verifies);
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
