#pragma once
// A listen-only event tap: sees every pointer and key event of the X server (XInput2 raw
// events on the root window, so grabs and focus do not hide them) and never alters or swallows
// them. Events posted through make_x11_sink on the same display name come back with the
// user-data value they were posted with; all others carry 0.
//
//   auto tap = Tap::create(mask, &callback, &observer);
//   while (running && tap->enabled()) tap->run_for(std::chrono::milliseconds(50));
//
// A tap belongs to the thread that runs it; the callback runs on that thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mac/cg_event/event.hpp"

namespace mac::cg_event {

// Called with the event type and the event (null for the tap-disabled notifications); the
// return value is ignored, the tap is listen-only.
using TapCallback = Event* (*)(void* proxy, std::uint32_t type, Event* event, void* user_info);

constexpr std::uint64_t event_mask_bit(std::uint32_t type) {
  return std::uint64_t{1} << type;
}

class Tap {
 public:
  // Null when there is no X server at the tap display, it lacks XInput 2.2, or taps were made
  // unavailable for a test.
  static std::unique_ptr<Tap> create(std::uint64_t mask, TapCallback callback, void* user_info);
  virtual ~Tap() = default;
  // False once the connection to the server is lost (the callback has then been told with
  // kTapDisabledByUserInput).
  virtual bool enabled() const = 0;
  // Delivers pending events for up to `slice`.
  virtual void run_for(std::chrono::milliseconds slice) = 0;
};

// The display taps attach to; $DISPLAY until set.
void set_tap_display(std::string display_name);

namespace testing {
void set_tap_unavailable(bool unavailable);
}  // namespace testing

}  // namespace mac::cg_event
