#pragma once
// The host's screen capture: streams one display, feeds every usable frame to the H.264
// encoder and hands each encoded frame (or an error code) to the frame sink. The host
// controller starts it for a streaming session, asks it for keyframes and bit-rate changes,
// and drops it to stop.
//
// Start error codes: "screen_recording_denied", "screen_capture_unavailable",
// "display_not_found", "shareable_content_unavailable", "filter_failed", "capture_timeout",
// "capture_cancelled", "stream_unavailable", "stream_output_failed", "capture_failed", and the
// encoder's "vt_error_<status>". Through the sink: encoder codes and "capture_stopped".
//
// Frames with a status other than complete, and frames whose dirty-rectangle list is empty
// (after the first), are never encoded. Timestamps are microseconds since the caller's origin,
// strictly increasing. Samples are handled on the serial queue "quillmere.rd.capture".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/error.hpp"
#include "src/remote_desktop/host/frame_sink.hpp"

namespace quillmere::remote_desktop::host {

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The stream size for a display: the pixel size turned like the bounds, scaled so the longer
// side is at most 1920, each side made even and at least 2.
OutputSize stream_size(std::uint32_t pixel_width, std::uint32_t pixel_height, double bounds_width,
                       double bounds_height);

class Capture {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts capturing `display`. Blocks the calling thread for at most two waits of 6 s.
  // `still_current` tells whether the session that asked is still the live one; when it turns
  // false during start, start fails with "capture_cancelled" and leaves nothing running.
  [[nodiscard]] static base::Result<std::unique_ptr<Capture>> start(
      std::uint32_t display, Clock::time_point origin, FrameSink sink,
      std::function<bool()> still_current);

  // Makes the next encoded frame a keyframe and re-encodes the last picture at once (when there
  // is one). The encoder's error code, if any. Any thread.
  [[nodiscard]] base::Status request_keyframe();

  // Forwards a bit-rate change to the encoder. Any thread.
  [[nodiscard]] base::Status rate(std::uint32_t bits_per_second);

  // Stops the stream; frames in flight are discarded.
  ~Capture();

  struct Parts;

 private:
  explicit Capture(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace quillmere::remote_desktop::host
