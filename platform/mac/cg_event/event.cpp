#include "platform/mac/cg_event/event.hpp"

#include <cstdlib>

namespace mac::cg_event {
namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> chosen_sink;  // guarded by sink_mutex
bool sink_chosen = false;           // guarded by sink_mutex
std::optional<bool> forced_trust;   // guarded by sink_mutex

EventRef make_event(std::uint32_t type) {
  const auto sink = event_sink();
  if (sink == nullptr || !sink->available()) {
    return nullptr;
  }
  auto event = std::make_unique<Event>();
  event->type = type;
  return event;
}

}  // namespace

EventRef create_mouse_event(std::uint32_t type, Point location, std::uint32_t button) {
  auto event = make_event(type);
  if (event != nullptr) {
    event->location = location;
    event->button = button;
  }
  return event;
}

EventRef create_keyboard_event(std::uint16_t keycode, bool down) {
  auto event = make_event(down ? kKeyDown : kKeyUp);
  if (event != nullptr) {
    event->keycode = keycode;
    event->key_down = down;
  }
  return event;
}

EventRef create_scroll_wheel_event(ScrollUnit unit, std::int32_t wheel1, std::int32_t wheel2,
                                   std::int32_t wheel3) {
  auto event = make_event(kScrollWheel);
  if (event != nullptr) {
    event->unit = unit;
    event->wheel1 = wheel1;
    event->wheel2 = wheel2;
    event->wheel3 = wheel3;
  }
  return event;
}

bool post(const Event& event) {
  const auto sink = event_sink();
  return sink != nullptr && sink->post(event);
}

void set_event_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex);
  chosen_sink = std::move(sink);
  sink_chosen = true;
}

std::shared_ptr<Sink> event_sink() {
  std::lock_guard lock(sink_mutex);
  if (!sink_chosen) {
    sink_chosen = true;
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      chosen_sink = make_x11_sink(display);
    }
  }
  return chosen_sink;
}

bool is_process_trusted() {
  {
    std::lock_guard lock(sink_mutex);
    if (forced_trust) {
      return *forced_trust;
    }
  }
  const auto sink = event_sink();
  return sink != nullptr && sink->available();
}

namespace testing {
void set_process_trusted(std::optional<bool> trusted) {
  std::lock_guard lock(sink_mutex);
  forced_trust = trusted;
}
}  // namespace testing

bool RecordingSink::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

bool RecordingSink::post(const Event& event) {
  std::lock_guard lock(mutex_);
  if (failures_ > 0) {
    --failures_;
    return false;
  }
  events_.push_back(event);
  return true;
}

std::vector<Event> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void RecordingSink::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void RecordingSink::fail_next_posts(int count) {
  std::lock_guard lock(mutex_);
  failures_ = count;
}

}  // namespace mac::cg_event
