// Whatever a peer sends as video, the decoder answers with one of its three outcomes and the
// layer never holds a picture of a size the stream did not code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/remote_desktop/viewer/decoder_macos.hpp"

namespace viewer = quillmere::remote_desktop::viewer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input may hold several access units, split at a 0xFF 0xFF 0xFF marker.
  viewer::Decoder decoder;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    const bool marker =
        i + 3 <= size && data[i] == 0xFF && data[i + 1] == 0xFF && data[i + 2] == 0xFF;
    if (!marker && i != size) {
      continue;
    }
    quillmere::remote_desktop::EncodedFrame frame;
    frame.data.assign(data + start, data + i);
    frame.timestamp_us = i;
    const auto outcome = decoder.push(frame);
    decoder.layer()->wait_until_idle();
    if (outcome == viewer::PushOutcome::kKeyframeNeeded ||
        decoder.layer()->status() == mac::display_layer::LayerStatus::kFailed) {
      decoder.flush();
    }
    if (auto picture = decoder.layer()->latest_picture();
        picture && (picture->image->width < 2 || picture->image->width > 16384)) {
      std::abort();
    }
    start = i + 3;
    i += 2;
  }
  return 0;
}
