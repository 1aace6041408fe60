#pragma once
// Where pictures come from: the displays of an X server (XShm grabs, XDamage for what changed,
// XFixes for the cursor, RandR monitors for the display list) or a synthetic screen that tests
// drive frame by frame. One source serves the whole process; it is chosen in one place:
// set_screen_source, else the X server named by $DISPLAY, else a source without displays.
//
// The display queries here stand in for the graphics system's display functions (bounds in
// points, current mode in pixels). Any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/video_toolbox/sample_buffer.hpp"

namespace mac::screen_capture {

struct DisplayDescription {
  std::uint32_t id = 0;
  std::string name;
  vt::Rect bounds;  // in points, in the global desktop space
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  bool primary = false;
};

// Frame status values carried under the status key of a sample's attachments.
enum class FrameStatus : std::int64_t {
  kComplete = 0,
  kIdle = 1,
  kBlank = 2,
  kSuspended = 3,
  kStarted = 4,
  kStopped = 5,
};

// Stream errors (as the framework's error codes) reported when a stream cannot go on.
inline constexpr int kStreamErrorFailedToStart = -3802;
inline constexpr int kStreamErrorNoDisplay = -3815;
inline constexpr int kStreamErrorConnectionLost = -3805;

struct StreamSettings {
  std::uint32_t display = 0;
  std::uint32_t width = 0;  // output size in pixels, even
  std::uint32_t height = 0;
  vt::Time minimum_frame_interval{1, 30};
  bool shows_cursor = true;
};

// What a source stream calls, from its own thread, until it is dropped.
struct StreamCallbacks {
  // A sample with a picture (or, for idle and other non-complete statuses, none) and its
  // attachments under the keys of lookup_constant.
  std::function<void(vt::SampleBufferRef)> on_sample;
  // The stream ended on its own with a framework error code; no further calls follow.
  std::function<void(int error)> on_stop;
};

class SourceStream {
 public:
  // Stops the stream; no callback runs once the destructor has returned.
  virtual ~SourceStream() = default;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual std::vector<DisplayDescription> displays() = 0;
  // Starts streaming `settings.display`; a framework error code when it cannot.
  virtual std::unique_ptr<SourceStream> start(const StreamSettings& settings,
                                              StreamCallbacks callbacks, int* error) = 0;
};

void set_screen_source(std::shared_ptr<ScreenSource> source);
std::shared_ptr<ScreenSource> screen_source();

// The X server at `display_name` (for example ":5").
std::shared_ptr<ScreenSource> make_x11_source(std::string display_name);

// The graphics system's display queries over the chosen source: none for an unknown display.
std::optional<vt::Rect> display_bounds(std::uint32_t display);
struct DisplayMode {
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
};
std::optional<DisplayMode> display_mode(std::uint32_t display);

// Keys of the sample attachments (the values of the framework's two constants).
const std::string& frame_status_key();
const std::string& dirty_rects_key();

}  // namespace mac::screen_capture
