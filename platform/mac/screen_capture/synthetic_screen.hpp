#pragma once
// A screen source that tests drive: its displays are set by the test, and each emit() hands one
// frame (any status, with or without dirty rectangles) to the streams of that display on their
// own thread, so callers see the same threading as with a real source.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/mac/screen_capture/source.hpp"

namespace mac::screen_capture {

struct SyntheticFrame {
  FrameStatus status = FrameStatus::kComplete;
  vt::PixelBufferRef image;  // scaled to the stream size when it differs; none allowed
  std::optional<std::vector<vt::Rect>> dirty_rects;  // none: the key is left out
  bool without_attachments = false;
};

class SyntheticScreen : public ScreenSource, public std::enable_shared_from_this<SyntheticScreen> {
 public:
  void add_display(DisplayDescription display);
  // Removes the display; its streams stop with kStreamErrorNoDisplay.
  void remove_display(std::uint32_t id);
  // Queues a frame for every running stream of the display.
  void emit(std::uint32_t display, SyntheticFrame frame);
  // The next start fails with `error`.
  void fail_next_start(int error);
  // While held, every start waits (on the system thread that runs it) until released.
  void hold_starts(bool hold);
  // Streams started and not yet dropped.
  std::size_t running_streams();
  // Waits until exactly `n` streams run; false when that did not happen in time.
  bool wait_for_running_streams(std::size_t n, std::chrono::milliseconds timeout);
  // The settings of the last started stream.
  std::optional<StreamSettings> last_settings();

  std::vector<DisplayDescription> displays() override;
  std::unique_ptr<SourceStream> start(const StreamSettings& settings, StreamCallbacks callbacks,
                                      int* error) override;

  struct Channel;

  // Called by a stream once it has been dropped.
  void stream_dropped();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_starts_ = false;
  std::vector<DisplayDescription> displays_;
  std::vector<std::weak_ptr<Channel>> channels_;
  std::optional<int> start_error_;
  std::optional<StreamSettings> last_settings_;
};

}  // namespace mac::screen_capture
