#pragma once
// What the host needs of the system around a session: the screen-recording and accessibility
// permissions, the list of displays, the screen that shows a display, and the device owner's
// confirmation that a peer may take control.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::host::permissions {

// Set (never cleared) once the system has been asked for the permission.
extern std::atomic<bool> SCREEN_REQUESTED;
extern std::atomic<bool> ACCESSIBILITY_REQUESTED;

// {"screenRecording", "accessibility": "granted" | "denied" | "not_determined",
//  "needsRestartHint": bool, "checkedAt": ms since the epoch}. Main thread.
base::Json status();

// Asks the system for `which` ("accessibility" or "screenRecording"), or with `settings` opens
// its privacy pane. Errors: "invalid_permission", "settings_unavailable". Main thread.
[[nodiscard]] base::Status request(std::string_view which, bool settings);

// The active displays with a usable mode, in the system's order; empty when the system
// cannot say. Names come from the screens on the main thread, else "显示器 <id>". Any thread.
std::vector<DisplayInfo> list_displays();

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A screen of the window system. Coordinates are those of the X root window: y grows
// downwards, so the top of the visible frame is visible_frame.y.
struct Screen {
  std::uint32_t number = 0;  // the display id it shows
  std::string localized_name;
  Rect frame;
  Rect visible_frame;
};

// The screen showing display `id`, or none. Main thread only.
std::optional<Screen> screen(std::uint32_t id);

// The owner prompt's text for `peer` and `code`, both inserted as given.
std::string owner_prompt_reason(std::string_view peer, std::string_view code);

// The serial queue "quillmere.rd.auth" that owner prompts run on, one at a time.
dispatch::Queue& auth_queue();

// Shows the owner prompt and blocks until the owner answers or `timeout` passes, then sends
// the outcome to `reply`: success, or "auth_unavailable", "auth_cancelled", "auth_failed",
// "auth_timeout". Runs as a block on auth_queue().
inline constexpr std::chrono::seconds kOwnerPromptTimeout{90};
void authenticate(std::string peer, std::string code, runtime::OneshotSender<base::Status> reply,
                  std::chrono::milliseconds timeout = kOwnerPromptTimeout);

}  // namespace quillmere::remote_desktop::host::permissions
