#pragma once
// Synthetic input events in the graphics system's shape: create an event, set its fields, post
// it at the HID level. Posting goes to one process-wide sink chosen in one place:
// set_event_sink, else the X server named by $DISPLAY (XTest), else no sink, in which case
// every create_* returns null.
//
//   auto event = create_mouse_event(kMouseMoved, {10, 20}, 0);
//   if (event) { event->user_data = marker; post(*event); }
//
// Any thread; posting is synchronous (the sink has handed the event to the server on return).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mac::cg_event {

// Event type numbers of the graphics system; a tap mask has bit n set for type n.
enum EventType : std::uint32_t {
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kRightMouseDragged = 7,
  kKeyDown = 10,
  kKeyUp = 11,
  kFlagsChanged = 12,
  kScrollWheel = 22,
  kOtherMouseDown = 25,
  kOtherMouseUp = 26,
  kOtherMouseDragged = 27,
  // Tap notifications; never carried by a posted event.
  kTapDisabledByTimeout = 0xFFFFFFFEu,
  kTapDisabledByUserInput = 0xFFFFFFFFu,
};

enum class ScrollUnit { pixel, line };

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Event {
  std::uint32_t type = 0;
  Point location;             // global display points (X root pixels here)
  std::uint32_t button = 0;   // 0 left, 1 right, 2 middle
  std::uint16_t keycode = 0;  // virtual key code
  bool key_down = false;
  std::int32_t wheel1 = 0;  // vertical, positive scrolls up
  std::int32_t wheel2 = 0;  // horizontal, positive scrolls left
  std::int32_t wheel3 = 0;
  ScrollUnit unit = ScrollUnit::line;
  std::uint64_t flags = 0;
  std::int64_t user_data = 0;  // the source user-data field
  std::int64_t click_state = 0;
  std::u16string unicode;    // typed instead of the key's own symbol when not empty
  std::int64_t delta_x = 0;  // movement of a tapped mouse event
  std::int64_t delta_y = 0;
  friend bool operator==(const Event&, const Event&) = default;
};
using EventRef = std::unique_ptr<Event>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool available() = 0;
  // Delivers the event; false when the sink could not (the event is lost).
  virtual bool post(const Event& event) = 0;
};

// Null when no sink is available.
EventRef create_mouse_event(std::uint32_t type, Point location, std::uint32_t button);
EventRef create_keyboard_event(std::uint16_t keycode, bool down);
EventRef create_scroll_wheel_event(ScrollUnit unit, std::int32_t wheel1, std::int32_t wheel2,
                                   std::int32_t wheel3);

// Posts at the HID level; false when the sink lost the event.
bool post(const Event& event);

void set_event_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> event_sink();

// The X server named `display_name`, posting through XTest. Events whose user-data field is
// non-zero are remembered so that a tap on the same server can hand the value back.
std::shared_ptr<Sink> make_x11_sink(std::string display_name);

// Whether this process may post input: the chosen sink is available. A test can force the
// answer.
bool is_process_trusted();
namespace testing {
void set_process_trusted(std::optional<bool> trusted);
}  // namespace testing

// Keeps every posted event; tests and fakes read them back.
class RecordingSink : public Sink {
 public:
  bool available() override;
  bool post(const Event& event) override;
  std::vector<Event> events() const;
  void clear();
  void set_available(bool available);
  // The next `count` posts fail.
  void fail_next_posts(int count);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
  bool available_ = true;      // guarded by mutex_
  int failures_ = 0;           // guarded by mutex_
};

}  // namespace mac::cg_event
