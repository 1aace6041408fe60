#include "src/push/push.hpp"

#include "src/events.hpp"
#include "src/fake/push.hpp"
#include "src/fake/switch.hpp"
#include "src/on_event.hpp"

namespace quillmere::push {
namespace {

using framework::AsyncBody;
using framework::SystemServices;
using framework::Value;

constexpr const char* kClass = "PushNative";

// What differs between this platform, which has no push service, and the headless fake.
// The bodies below go through `backend()` and never test the switch.
struct Backend {
  base::Json (*status)(const char* action);
  base::Json (*clear_badge)();
  void (*note_take)();
};

namespace real {

base::Json status(const char*) {
  return {{"status", "unsupported"}};
}

base::Json clear_badge() {
  return {{"ok", false}};
}

void note_take() {}

constexpr Backend kBackend{.status = status, .clear_badge = clear_badge, .note_take = note_take};

}  // namespace real

// The fake records each call and answers as scripted.
namespace headless {

base::Json status(const char* action) {
  return fake::push(action);
}

base::Json clear_badge() {
  return fake::push("clearBadge");
}

// Only records the call; the pending-open slot is taken as in a real run.
void note_take() {
  (void)fake::push("takePendingOpen");
}

constexpr Backend kBackend{.status = status, .clear_badge = clear_badge, .note_take = note_take};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

Value status_answer(const char* action) {
  return Value::from_json(backend().status(action));
}

AsyncBody permission(SystemServices) {
  co_return status_answer("permission");
}

AsyncBody register_device(SystemServices) {
  co_return status_answer("register");
}

AsyncBody clear_badge(SystemServices) {
  co_return Value::from_json(backend().clear_badge());
}

AsyncBody take_pending_open(SystemServices) {
  backend().note_take();
  std::optional<base::Json> taken;
  {
    std::lock_guard lock(PENDING_OPEN.mutex);
    taken.swap(PENDING_OPEN.value);
  }
  co_return Value::from_json(taken.value_or(nullptr));
}

}  // namespace

framework::ClassEntry push_class() {
  using framework::async_function;
  return {kClass,
          {async_function<>(kClass, "permission", {}, permission),
           async_function<>(kClass, "register", {}, register_device),
           async_function<>(kClass, "clearBadge", {}, clear_badge),
           async_function<>(kClass, "takePendingOpen", {}, take_pending_open),
           on_event_function(kClass, EVENTS)}};
}

}  // namespace quillmere::push
