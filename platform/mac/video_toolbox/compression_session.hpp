#pragma once
// The stand-in of the hardware H.264 compression session, played by openh264. Its shape follows
// the original: a session is created for a size with an output callback and a reference, takes
// properties, is handed pixel buffers with presentation times, and delivers each encoded frame
// to the callback on its own output thread as a sample buffer whose data holds the NAL units
// behind 4-byte big-endian lengths and whose format description holds the parameter sets.
//
//   std::shared_ptr<CompressionSession> s;
//   OSStatus st = CompressionSession::create(w, h, kCodecTypeH264, &spec, on_frame, ctx, &s);
//   st = s->set_property(Property::kAverageBitRate, std::uint32_t{4'000'000});
//   st = s->encode_frame(buffer, {ts_us, 1'000'000}, {1, 30}, &keyframe_options);
//   s->invalidate();  // no callback runs after this returns
//
// Every call may come from any thread, one at a time per session (callers serialise them).
// The callback may run while encode_frame is still returning; it must not call back into the
// session.

#include <cstdint>
#include <memory>
#include <variant>

#include "platform/mac/video_toolbox/sample_buffer.hpp"

namespace mac::vt {

// 'avc1'
inline constexpr std::uint32_t kCodecTypeH264 = 0x61766331;

// Information flag of a frame that the encoder dropped instead of encoding.
inline constexpr std::uint32_t kEncodeInfoFrameDropped = 1U << 1;

enum class Property {
  kRealTime,              // bool
  kAllowFrameReordering,  // bool; this encoder never reorders, so both values are accepted
  kProfileLevel,          // ProfileLevel
  kAverageBitRate,        // uint32, bit/s
  kMaxKeyFrameInterval,   // uint32, frames; 0 = only when asked
};

enum class ProfileLevel { kH264BaselineAutoLevel, kH264MainAutoLevel };

using PropertyValue = std::variant<bool, std::uint32_t, ProfileLevel>;

struct EncoderSpecification {
  bool require_hardware_accelerated_encoder = false;
};

struct FrameProperties {
  bool force_key_frame = false;
};

// Called once per submitted frame on the session's output thread: a non-zero status for a
// frame that failed, kEncodeInfoFrameDropped in `info_flags` for one that was dropped (no
// sample then), else the encoded sample.
using CompressionOutputCallback = void (*)(void* refcon, OSStatus status, std::uint32_t info_flags,
                                           const SampleBuffer* sample);

class CompressionSession {
 public:
  // kParameterErr for an odd or non-positive size, a null callback or another codec;
  // kCouldNotFindVideoEncoderErr when the encoder is unavailable.
  static OSStatus create(std::int32_t width, std::int32_t height, std::uint32_t codec,
                         const EncoderSpecification* specification,
                         CompressionOutputCallback callback, void* refcon,
                         std::shared_ptr<CompressionSession>* out);

  // kParameterErr for a value of the wrong kind or a zero bit rate; kPropertyReadOnlyErr for
  // the real-time or profile property once the first frame has been encoded;
  // kInvalidSessionErr after invalidate.
  [[nodiscard]] OSStatus set_property(Property key, const PropertyValue& value);

  // Queues one frame for the output thread. kParameterErr for a missing buffer, one of another
  // size or an invalid time; kInvalidSessionErr after invalidate.
  [[nodiscard]] OSStatus encode_frame(PixelBufferRef buffer, Time presentation_time, Time duration,
                                      const FrameProperties* properties);

  // Stops the output thread, dropping frames not yet delivered. Idempotent.
  void invalidate();

  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  struct State;

 private:
  explicit CompressionSession(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

namespace testing {
// Makes creation fail with kCouldNotFindVideoEncoderErr (as on a machine without one).
void set_encoder_available(bool available);
// The next set_property call of `key` fails with `status` without effect.
void fail_next_property(Property key, OSStatus status);
// The next encode_frame call fails with `status`.
void fail_next_encode(OSStatus status);
// How many set_property calls all sessions have received.
std::uint64_t property_calls();
}  // namespace testing

}  // namespace mac::vt
