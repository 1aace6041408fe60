#pragma once
// Turns the viewer's input events into synthetic input posted on this machine, and remembers
// what the peer holds down so that all of it can be released when control is lost.
//
// Every posted event carries kInjectedEventMarker in its user-data field; the safety monitor
// takes events without it for local input.
//
// Not thread-safe: the controller calls everything here under its state lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/base/error.hpp"
#include "platform/mac/cg_event/event.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::host::input {

using Clock = std::chrono::steady_clock;
using Point = mac::cg_event::Point;

// Written into every injected event; local input never carries it.
inline constexpr std::int64_t kInjectedEventMarker = 0x514d5244494e4a31;  // "QMRDINJ1"

inline constexpr std::uint32_t kFlagShift = 0x20000;
inline constexpr std::uint32_t kFlagControl = 0x40000;
inline constexpr std::uint32_t kFlagOption = 0x80000;
inline constexpr std::uint32_t kFlagCommand = 0x100000;
inline constexpr std::uint32_t kFlagFunction = 0x800000;

// Bounds of the captured display in global points.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Click {
  std::optional<Clock::time_point> last_press;
  Point position;
  std::int64_t count = 0;
  bool down = false;

  // Counts up when the previous press was at most 500 ms ago and within 4 points, else 1.
  void press(Clock::time_point now, Point at);
};

struct Input {
  Click left, right, middle;
  Point location;
  std::set<std::uint16_t> held_keys;
  std::uint32_t flags = 0;

  // Posts an up event for every held button and key (modifiers in `flags` included) and
  // resets the record. Failures to post are ignored.
  void release();
};

// The bounds of `display` in global points, as the capture source reports them; none for an
// unknown display. Any thread.
std::optional<Bounds> display_bounds(std::uint32_t display);

// Injects one admitted event onto the display with `bounds`; `now` dates button presses.
// Errors: "invalid_point", "invalid_scroll", "invalid_key", "text_too_long",
// "event_unavailable". A rejected event changes nothing.
[[nodiscard]] base::Status inject(Input& input, const Bounds& bounds, const InputEvent& event,
                                  Clock::time_point now);

// Marks `event` and posts it with `flags`, the click state when above 0 and `text` as its
// Unicode string. "event_unavailable" when `event` is null or the post was lost.
[[nodiscard]] base::Status post(mac::cg_event::EventRef event, std::uint64_t flags,
                                std::int64_t click_state,
                                const std::optional<std::u16string>& text = std::nullopt);

// Cuts UTF-8 `text` into UTF-16 chunks of at most 16 units, never splitting a surrogate pair.
// Invalid UTF-8 bytes become U+FFFD.
std::vector<std::u16string> text_chunks(std::string_view text);

}  // namespace quillmere::remote_desktop::host::input
