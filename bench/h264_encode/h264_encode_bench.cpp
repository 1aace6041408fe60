// Frames per second of the host encoder for 1080p pictures: a moving window over a desktop of
// text-like noise, converted from 32-bit pixels and encoded frame by frame as capture would.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "src/remote_desktop/host/encoder.hpp"

namespace {

namespace host = quillmere::remote_desktop::host;
namespace vt = mac::vt;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

std::vector<vt::PixelBufferRef> pictures(int count) {
  std::vector<vt::PixelBufferRef> out;
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
  for (int n = 0; n < count; ++n) {
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &bgra[(std::size_t{y} * kWidth + x) * 4];
        const bool window = x >= 200U + n * 12U && x < 1000U + n * 12U && y >= 200 && y < 700;
        const std::uint32_t text = ((x / 3) * 31U + (y / 6) * 17U) % 7U;
        const std::uint8_t v = window ? 40 : (text == 0 ? 30 : 230);
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    }
    out.push_back(
        vt::PixelBuffer::from_bgra(bgra.data(), kWidth, kHeight, kWidth * 4, kWidth, kHeight));
  }
  return out;
}

void BM_Encode1080p(benchmark::State& state) {
  static const auto frames = pictures(30);
  std::mutex mutex;
  std::condition_variable done;
  std::uint64_t delivered = 0;
  std::uint64_t bytes = 0;
  auto encoder = host::Encoder::create(kWidth, kHeight, [&](host::FrameOrError item) {
    std::lock_guard lock(mutex);
    if (auto* f = std::get_if<quillmere::remote_desktop::EncodedFrame>(&item)) {
      bytes += f->data.size();
    }
    ++delivered;
    done.notify_all();
  });
  if (!encoder) {
    state.SkipWithError(encoder.error().code.c_str());
    return;
  }
  std::uint64_t submitted = 0;
  for (auto _ : state) {
    if (!encoder->encode(frames[submitted % frames.size()], submitted * 33'333)) {
      state.SkipWithError("encode failed");
      break;
    }
    ++submitted;
    // One frame in flight, as capture at 30 frames per second keeps it.
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return delivered >= submitted; });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(submitted));
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(submitted), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] =
      submitted == 0 ? 0.0 : static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(submitted);
}
BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
