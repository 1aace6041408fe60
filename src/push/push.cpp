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

Value status_answer(const char* action) {
  if (fake::enabled()) {
    return Value::from_json(fake::push(action));
  }
  return Value::from_json({{"status", "unsupported"}});
}

AsyncBody permission(SystemServices) {
  co_return status_answer("permission");
}

AsyncBody register_device(SystemServices) {
  co_return status_answer("register");
}

AsyncBody clear_badge(SystemServices) {
  if (fake::enabled()) {
    co_return Value::from_json(fake::push("clearBadge"));
  }
  co_return Value::from_json({{"ok", false}});
}

AsyncBody take_pending_open(SystemServices) {
  if (fake::enabled()) {
    // Only records the call; the slot below is taken as in a real run.
    (void)fake::push("takePendingOpen");
  }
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
