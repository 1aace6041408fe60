#pragma once
// The stand-in of the sample-buffer display layer: it takes encoded H.264 samples, decodes them
// itself (a software decompression session) and keeps the latest presented picture for the
// view that draws it. Like the original it has a status that turns "failed" on the first sample
// it cannot decode, ignores samples while failed, and recovers on flush.
//
// No timebase is ever attached, so only samples marked "display immediately" are presented;
// others are decoded (they may be references) but never shown.
//
// Used from the main thread; latest_picture may be read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/mac/video_toolbox/decompression_session.hpp"
#include "platform/mac/video_toolbox/sample_buffer.hpp"

namespace mac::display_layer {

enum class LayerStatus { kUnknown, kRendering, kFailed };
enum class VideoGravity { kResize, kResizeAspect, kResizeAspectFill };

inline constexpr std::uint32_t kAutoresizingWidthSizable = 2;
inline constexpr std::uint32_t kAutoresizingHeightSizable = 16;

struct Picture {
  vt::PixelBufferRef image;
  vt::Time presentation_time;
};

class SampleBufferDisplayLayer {
 public:
  void set_video_gravity(VideoGravity gravity) { gravity_ = gravity; }
  VideoGravity video_gravity() const { return gravity_; }
  void set_autoresizing_mask(std::uint32_t mask) { autoresizing_mask_ = mask; }
  std::uint32_t autoresizing_mask() const { return autoresizing_mask_; }

  LayerStatus status() const { return status_; }
  // The decoder status that made the layer fail, none unless failed.
  std::optional<vt::OSStatus> error() const { return error_; }

  // Samples are decoded as they come, so the layer is always ready unless a test says not.
  bool is_ready_for_more_media_data() const { return ready_; }

  // Decodes one encoded sample and presents its picture when it is marked to display
  // immediately. A sample the decoder rejects (or one without data or format) fails the layer.
  void enqueue(const vt::SampleBuffer& sample);

  // Forgets queued and reference pictures and clears a failed status; the shown picture stays.
  void flush();

  std::optional<Picture> latest_picture() const;
  std::uint64_t presented_count() const { return presented_; }
  std::uint64_t flush_count() const { return flushes_; }

  void set_ready_for_more_media_data_for_testing(bool ready) { ready_ = ready; }

 private:
  void fail(vt::OSStatus status);

  VideoGravity gravity_ = VideoGravity::kResizeAspect;
  std::uint32_t autoresizing_mask_ = 0;
  LayerStatus status_ = LayerStatus::kUnknown;
  std::optional<vt::OSStatus> error_;
  bool ready_ = true;
  std::uint64_t presented_ = 0;
  std::uint64_t flushes_ = 0;
  vt::FormatDescriptionRef session_format_;
  std::unique_ptr<vt::DecompressionSession> session_;

  mutable std::mutex picture_mutex_;  // guards latest_; the view may read from its own thread
  std::optional<Picture> latest_;
  std::optional<Picture> pending_;  // the picture of the sample being decoded
};

}  // namespace mac::display_layer
