#pragma once
// The host's H.264 encoder: turns captured pictures into Annex B access units (each NAL unit
// behind 00 00 00 01; a keyframe starts with its SPS and PPS) through a real-time compression
// session, and hands every finished frame to the frame sink from the session's output thread.
//
// Owned by the capture pipeline; encode, set_rate and request_keyframe are called under the
// pipeline lock (one at a time, any thread). Error codes: "vt_error_<status>" with the
// failing system status in decimal; the sink also sees "invalid_encoded_frame".

#include <cstdint>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/mac/video_toolbox/compression_session.hpp"
#include "src/remote_desktop/host/frame_sink.hpp"

namespace quillmere::remote_desktop::host {

inline constexpr std::uint32_t kStartBitRate = 4'000'000;

class Encoder {
 public:
  // What the output callback reads: never changed after creation.
  struct Context {
    FrameSink sink;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  // A real-time Main-profile session of the given size (even, at least 2) at 4,000,000 bit/s.
  // The first encoded frame is a keyframe.
  [[nodiscard]] static base::Result<Encoder> create(std::uint32_t width, std::uint32_t height,
                                                    FrameSink sink);

  // Submits one picture; the frame reaches the sink later. On failure a pending keyframe
  // request stays pending for the next picture.
  [[nodiscard]] base::Status encode(mac::vt::PixelBufferRef picture, std::uint64_t timestamp_us);

  // Changes the average bit rate; the same value again changes nothing. On failure the
  // remembered rate stays, so the same request later is tried again.
  [[nodiscard]] base::Status set_rate(std::uint32_t bits_per_second);

  // Makes the next encoded picture a keyframe.
  void request_keyframe() { force_keyframe_ = true; }

  std::uint32_t bit_rate() const { return bit_rate_; }

  // The session's output callback; `context` is a Context. Sends the sink one frame or
  // "invalid_encoded_frame" per frame, and nothing for a dropped one.
  static void complete(void* context, mac::vt::OSStatus status, std::uint32_t info_flags,
                       const mac::vt::SampleBuffer* sample);

  // Invalidates the session (frames in flight are discarded), then frees the context.
  ~Encoder();
  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) = delete;

 private:
  Encoder(std::unique_ptr<Context> context, std::shared_ptr<mac::vt::CompressionSession> session)
      : context_(std::move(context)), session_(std::move(session)) {}

  std::unique_ptr<Context> context_;
  std::shared_ptr<mac::vt::CompressionSession> session_;
  std::uint32_t bit_rate_ = 0;
  bool force_keyframe_ = true;
};

// "vt_error_" followed by the status in decimal.
std::string vt_error(mac::vt::OSStatus status);

}  // namespace quillmere::remote_desktop::host
