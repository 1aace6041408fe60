#pragma once
// The stand-in of the sample-buffer display layer: it takes encoded H.264 samples, has them
// decoded on its decompression session's own thread, keeps the latest presented picture and
// hands each one to a renderer (the view that shows it). Like the original it has a status that
// turns "failed" on the first sample it cannot decode (possibly after enqueue has returned: the
// failure callback then reports it), ignores samples while failed, and recovers on flush.
//
// No timebase is ever attached, so only samples marked "display immediately" are presented;
// others are decoded (they may be references) but never shown.
//
// enqueue, flush and the setters run on the main thread. The renderer and the failure callback
// run on the decoding thread; status, latest_picture and the counters may be read anywhere.

#include <atomic>
#include <cstdint>
#include <functional>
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

// Samples waiting for the decoder beyond which the layer says it is not ready for more.
inline constexpr std::size_t kReadyQueueLimit = 3;

struct Picture {
  vt::PixelBufferRef image;
  vt::Time presentation_time;
};

// Draws a presented picture; the picture may be kept (it returns to its pool when dropped).
using Renderer = std::function<void(const Picture&)>;
// Told the status that made the layer fail.
using FailureCallback = std::function<void(vt::OSStatus)>;

class SampleBufferDisplayLayer {
 public:
  ~SampleBufferDisplayLayer();

  void set_video_gravity(VideoGravity gravity) { gravity_ = gravity; }
  VideoGravity video_gravity() const { return gravity_; }
  void set_autoresizing_mask(std::uint32_t mask) { autoresizing_mask_ = mask; }
  std::uint32_t autoresizing_mask() const { return autoresizing_mask_; }

  LayerStatus status() const { return status_.load(); }
  // The decoder status that made the layer fail, none unless failed.
  std::optional<vt::OSStatus> error() const;

  // False while the decoder has kReadyQueueLimit samples waiting, or when a test says so.
  bool is_ready_for_more_media_data() const;

  // Queues one encoded sample for decoding; its picture is presented when it is marked to
  // display immediately. A sample without data or format fails the layer at once; one the
  // decoder rejects fails it from the decoding thread.
  void enqueue(vt::SampleBufferRef sample);

  // Forgets queued and reference pictures and clears a failed status; the shown picture stays.
  void flush();

  // Both may be changed at any time; setting waits for a call under way on the decoding thread,
  // so after set_renderer(nullptr) returns the old renderer is never called again.
  void set_renderer(Renderer renderer);
  void set_failure_callback(FailureCallback callback);

  // Returns once every queued sample has been decoded and presented (or has failed).
  void wait_until_idle();

  std::optional<Picture> latest_picture() const;
  std::uint64_t presented_count() const { return presented_.load(); }
  std::uint64_t flush_count() const { return flushes_; }

  void set_ready_for_more_media_data_for_testing(bool ready) { ready_ = ready; }

 private:
  void fail(vt::OSStatus status);
  void decoded(vt::OSStatus status, vt::PixelBufferRef image, vt::Time pts, std::uint64_t tag);

  VideoGravity gravity_ = VideoGravity::kResizeAspect;
  std::uint32_t autoresizing_mask_ = 0;
  std::atomic<LayerStatus> status_{LayerStatus::kUnknown};
  bool ready_ = true;
  std::atomic<std::uint64_t> presented_{0};
  std::uint64_t flushes_ = 0;
  vt::FormatDescriptionRef session_format_;            // main thread
  std::unique_ptr<vt::DecompressionSession> session_;  // main thread

  mutable std::mutex picture_mutex_;  // guards latest_ and error_
  std::optional<Picture> latest_;
  std::optional<vt::OSStatus> error_;

  std::mutex callbacks_mutex_;  // held while a callback runs, so unsetting one waits for it
  Renderer renderer_;           // guarded by callbacks_mutex_
  FailureCallback on_failure_;  // guarded by callbacks_mutex_
};

}  // namespace mac::display_layer
