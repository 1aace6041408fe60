#pragma once
// The consent banner: a small floating panel at the top of the streamed display telling the
// local user that the machine is controlled or viewed, showing when local input has priority,
// and offering a Disconnect button. At most one banner exists; it belongs to one session
// generation, and operations for any other generation leave it alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/mac/panel/panel.hpp"

namespace quillmere::remote_desktop::host::banner {

inline constexpr double kWidth = 396;
inline constexpr double kHeight = 42;
inline constexpr double kTopMargin = 10;
inline constexpr const char* kTitle = "quillmere-banner";

struct StateLook {
  const char* text;
  mac::panel::Colour dot;
};
// View-only wins over paused.
StateLook state_look(bool view_only, bool paused);

// Keeps a dragged banner on its row and inside the visible frame.
struct Target {
  std::function<void()> on_disconnect;
  double min_x = 0;
  double y = 0;
  double max_x = 0;

  // Where a window that was moved to `frame` must go instead, or none when it may stay.
  std::optional<mac::panel::Rect> constrain(const mac::panel::Rect& frame) const;
};

// Shows the banner of `generation` on `display`, replacing an older or equal one. Error
// "banner_unavailable" when the display has no screen, the panel cannot be made, a newer
// banner is up, the main thread did not answer within 3 s, or it is called on the main thread
// (which would wait for itself). Blocks up to 3 s.
[[nodiscard]] base::Status show(std::uint64_t generation, std::uint32_t display, bool view_only,
                                std::function<void()> on_disconnect);

// Changes the state of the banner of exactly `generation`. Any thread; does not wait.
void update(std::uint64_t generation, bool view_only, bool paused);

// Closes the banner of exactly `generation`. Any thread; does not wait.
void hide(std::uint64_t generation);

// The X server banners open on; $DISPLAY until set.
void set_display_name(std::string display_name);

namespace testing {
// The panel of the banner now up and its generation. Main thread.
struct Shown {
  std::uint64_t generation;
  mac::panel::Panel* panel;
};
std::optional<Shown> shown();
}  // namespace testing

}  // namespace quillmere::remote_desktop::host::banner
