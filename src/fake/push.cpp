#include "src/fake/push.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/events.hpp"
#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"
#include "src/push/push.hpp"

namespace quillmere::fake {
namespace {

struct PushState {
  std::vector<std::string> calls;
  std::optional<std::string> permission;
  std::optional<std::string> registration;
  std::uint64_t badge_clears = 0;
};

struct Guarded {
  std::mutex mutex;
  PushState state;  // guarded by mutex; taken before push::PENDING_OPEN's lock
};

Guarded& PUSH() {
  static auto* g = new Guarded();
  return *g;
}

base::Json arg(const std::vector<base::Json>& args, std::size_t i) {
  return i < args.size() ? args[i] : base::Json(nullptr);
}

std::optional<std::string> status_argument(const std::vector<base::Json>& args) {
  const base::Json a = arg(args, 0);
  if (a.is_string()) {
    return a.get<std::string>();
  }
  if (a.is_object() && a.contains("status") && a["status"].is_string()) {
    return a["status"].get<std::string>();
  }
  return std::nullopt;
}

base::Result<base::Json> deliver_open(const std::vector<base::Json>& args) {
  const base::Json payload = arg(args, 0);
  if (!payload.is_object()) {
    return base::fail(errors::kUnknownPushAction);
  }
  base::Json event = payload;
  event["type"] = "open";
  std::lock_guard lock(push::PENDING_OPEN.mutex);
  if (!Events::try_send(push::EVENTS, std::move(event))) {
    push::PENDING_OPEN.value = payload;
  }
  return base::Json(nullptr);
}

}  // namespace

base::Json push(std::string_view action) {
  std::lock_guard lock(PUSH().mutex);
  PushState& s = PUSH().state;
  s.calls.emplace_back(action);
  if (action == "clearBadge") {
    ++s.badge_clears;
    return {{"ok", true}};
  }
  if (action == "register" && s.registration) {
    s.permission = s.registration;
  }
  return {{"status", s.permission.value_or("not_determined")}};
}

void Push::install() {
  ENABLED.store(true);
  {
    std::lock_guard lock(PUSH().mutex);
    PUSH().state = PushState{};
  }
  std::lock_guard lock(push::PENDING_OPEN.mutex);
  push::PENDING_OPEN.value.reset();
}

base::Result<base::Json> Push::call(std::string_view method, const std::vector<base::Json>& args) {
  std::lock_guard lock(PUSH().mutex);
  PushState& s = PUSH().state;
  if (method == "calls") {
    return base::Json(s.calls);
  }
  if (method == "permission" || method == "register") {
    auto status = status_argument(args);
    if (!status) {
      return base::fail(errors::kStatus);
    }
    (method == "permission" ? s.permission : s.registration) = std::move(status);
    return base::Json(nullptr);
  }
  if (method == "open") {
    return deliver_open(args);
  }
  if (method == "pendingOpen") {
    std::lock_guard slot(push::PENDING_OPEN.mutex);
    push::PENDING_OPEN.value = arg(args, 0);
    return base::Json(nullptr);
  }
  if (method == "token") {
    const base::Json env = arg(args, 1);
    Events::try_send(push::EVENTS, {{"type", "token"},
                                    {"token", arg(args, 0)},
                                    {"env", env.is_string() ? env : base::Json("production")}});
    return base::Json(nullptr);
  }
  if (method == "token_error") {
    Events::try_send(push::EVENTS, {{"type", "token_error"}, {"error", arg(args, 0)}});
    return base::Json(nullptr);
  }
  if (method == "badgeCleared") {
    return base::Json(s.badge_clears);
  }
  return base::fail(errors::kUnknownPushAction);
}

}  // namespace quillmere::fake
