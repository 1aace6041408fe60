#pragma once
// The screen-capture framework's object model over the chosen source: shareable content with
// its displays, a content filter for one display, a stream configuration, and a stream that
// delivers samples to its outputs on the queue they were added with.
//
// Completions run on a system thread (the global queue); sample and stop callbacks on the
// output's queue. A stream holds at most `queue_depth` samples not yet handled by its output
// and drops newer ones meanwhile, as the original keeps that many buffers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/screen_capture/source.hpp"

namespace mac::screen_capture {

struct StreamError {
  int code = 0;
  std::string description;
};

struct ShareableDisplay {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;  // points
  std::uint32_t height = 0;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;

  // Collects the displays of the source and calls `completion` on a system thread, with the
  // content or (content null) an error.
  static void get(bool excluding_desktop_windows, bool on_screen_windows_only,
                  std::function<void(std::shared_ptr<ShareableContent>, std::optional<StreamError>)>
                      completion);
};

struct ContentFilter {
  std::uint32_t display_id = 0;

  // A filter for the whole display minus the listed windows (window capture is not offered
  // here, so the list must be empty); null otherwise.
  static std::shared_ptr<ContentFilter> create(const ShareableDisplay& display,
                                               const std::vector<std::uint32_t>& excluding);
};

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  vt::Time minimum_frame_interval{1, 60};
  bool shows_cursor = true;
  int queue_depth = 8;
};

enum class OutputType { kScreen = 0, kAudio = 1 };

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample_buffer(vt::SampleBufferRef sample, OutputType type) = 0;
  virtual void did_stop_with_error(const StreamError& error) = 0;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Null without a filter or with a configuration the sources cannot serve (a size that is
  // odd or zero, a pixel format other than '420v').
  static std::shared_ptr<Stream> create(std::shared_ptr<ContentFilter> filter,
                                        StreamConfiguration configuration,
                                        std::shared_ptr<StreamOutput> delegate);

  // Adds the (one) screen output; false with an error for another type, a missing queue or
  // a second screen output.
  [[nodiscard]] bool add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                       std::shared_ptr<dispatch::Queue> queue, StreamError* error);

  // Starts the source; the completion gets none or the error, on a system thread.
  void start_capture(std::function<void(std::optional<StreamError>)> completion);

  // Stops the source. Samples already queued are still delivered to the output.
  void stop_capture();

  ~Stream();

  struct Shared;

 private:
  Stream() = default;
  std::shared_ptr<ContentFilter> filter_;
  StreamConfiguration configuration_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mac::screen_capture
