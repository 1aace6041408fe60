#include "src/remote_desktop/host/permissions/permissions.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/mac/cg_event/event.hpp"
#include "platform/mac/local_auth/local_auth.hpp"
#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/source.hpp"
#include "platform/mac/settings_panes/settings_panes.hpp"
#include "src/remote_desktop/host/permissions/errors.hpp"

namespace quillmere::remote_desktop::host::permissions {

std::atomic<bool> SCREEN_REQUESTED{false};
std::atomic<bool> ACCESSIBILITY_REQUESTED{false};

namespace {

namespace sc = mac::screen_capture;
namespace la = mac::local_auth;

const char* state_of(bool granted, const std::atomic<bool>& requested) {
  if (granted) {
    return "granted";
  }
  return requested.load(std::memory_order_acquire) ? "denied" : "not_determined";
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<DisplayInfo> display_info(const sc::DisplayDescription& d, bool main_thread) {
  if (d.pixel_width == 0 || d.pixel_height == 0 || !(d.bounds.width > 0) ||
      !(d.bounds.height > 0)) {
    return std::nullopt;
  }
  DisplayInfo info;
  info.id = d.id;
  const bool portrait_pixels = d.pixel_width > d.pixel_height;
  const bool portrait_bounds = d.bounds.width > d.bounds.height;
  info.width = portrait_pixels != portrait_bounds ? d.pixel_height : d.pixel_width;
  info.height = portrait_pixels != portrait_bounds ? d.pixel_width : d.pixel_height;
  const auto found = main_thread ? screen(d.id) : std::nullopt;
  info.name = found ? found->localized_name : "显示器 " + std::to_string(d.id);
  info.scale = static_cast<float>(std::max(info.width / d.bounds.width, 1.0));
  info.primary = d.primary;
  return info;
}

// Where the prompt's answer meets the waiting queue block; a late answer finds nobody.
struct Outcome {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<base::Status> value;  // guarded by mutex
};

base::Status outcome_of(bool success, std::optional<int> error) {
  if (success) {
    return {};
  }
  const int code = error.value_or(0);
  if (code == la::kErrorUserCancel || code == la::kErrorSystemCancel ||
      code == la::kErrorAppCancel) {
    return base::fail(errors::kAuthCancelled, "the owner cancelled");
  }
  return base::fail(errors::kAuthFailed, "error " + std::to_string(code));
}

base::Status ask_owner(const std::string& peer, const std::string& code,
                       std::chrono::milliseconds timeout) {
  if (!la::context_class_available()) {
    return base::fail(errors::kAuthUnavailable, "no owner authentication");
  }
  la::Context context;
  auto outcome = std::make_shared<Outcome>();
  context.evaluate_policy(la::kPolicyDeviceOwnerAuthentication, owner_prompt_reason(peer, code),
                          [outcome](bool success, std::optional<int> error) {
                            std::lock_guard lock(outcome->mutex);
                            if (!outcome->value) {
                              outcome->value = outcome_of(success, error);
                            }
                            outcome->arrived.notify_all();
                          });
  std::unique_lock lock(outcome->mutex);
  const bool answered =
      outcome->arrived.wait_for(lock, timeout, [&] { return outcome->value.has_value(); });
  if (!answered) {
    // Claim the slot first so that the cancellation invalidate causes is not taken as the
    // owner's answer.
    outcome->value = base::fail(errors::kAuthTimeout, "no answer in time");
  }
  auto result = *outcome->value;
  lock.unlock();
  context.invalidate();
  return result;
}

}  // namespace

base::Json status() {
  const bool screen_granted = sc::preflight_screen_capture_access();
  base::Json out = base::Json::object();
  out["screenRecording"] = state_of(screen_granted, SCREEN_REQUESTED);
  out["accessibility"] = state_of(mac::cg_event::is_process_trusted(), ACCESSIBILITY_REQUESTED);
  out["needsRestartHint"] = !screen_granted && SCREEN_REQUESTED.load(std::memory_order_acquire);
  out["checkedAt"] = now_ms();
  return out;
}

base::Status request(std::string_view which, bool settings) {
  if (which != "accessibility" && which != "screenRecording") {
    return base::fail(errors::kInvalidPermission, std::string(which));
  }
  const std::string pane = which == "accessibility" ? "Accessibility" : "ScreenCapture";
  if (settings) {
    if (!mac::settings_panes::open_link(mac::settings_panes::privacy_pane_link(pane))) {
      return base::fail(errors::kSettingsUnavailable, "the settings program could not be started");
    }
    return {};
  }
  // There is no system prompt to show here; the answer comes with the next status.
  if (which == "screenRecording") {
    SCREEN_REQUESTED.store(true);
    (void)sc::preflight_screen_capture_access();
  } else {
    ACCESSIBILITY_REQUESTED.store(true);
    (void)mac::cg_event::is_process_trusted();
  }
  return {};
}

std::vector<DisplayInfo> list_displays() {
  const auto source = sc::screen_source();
  if (source == nullptr) {
    return {};
  }
  const bool main_thread = dispatch::is_main_thread();
  std::vector<DisplayInfo> out;
  for (const auto& d : source->displays()) {
    if (auto info = display_info(d, main_thread)) {
      out.push_back(std::move(*info));
    }
  }
  return out;
}

std::optional<Screen> screen(std::uint32_t id) {
  const auto source = sc::screen_source();
  if (source == nullptr) {
    return std::nullopt;
  }
  for (const auto& d : source->displays()) {
    if (d.id == id) {
      const Rect frame{d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height};
      return Screen{d.id, d.name.empty() ? "显示器 " + std::to_string(d.id) : d.name, frame, frame};
    }
  }
  return std::nullopt;
}

std::string owner_prompt_reason(std::string_view peer, std::string_view code) {
  return "允许这台电脑远程控制我？请核对设备 " + std::string(peer) + "，核对码 " +
         std::string(code) + "。";
}

dispatch::Queue& auth_queue() {
  // Never destroyed: a prompt may still be waiting while the process ends.
  static auto* queue =
      new std::shared_ptr<dispatch::Queue>(dispatch::make_serial_queue("quillmere.rd.auth"));
  return **queue;
}

void authenticate(std::string peer, std::string code, runtime::OneshotSender<base::Status> reply,
                  std::chrono::milliseconds timeout) {
  (void)std::move(reply).send(ask_owner(peer, code, timeout));
}

}  // namespace quillmere::remote_desktop::host::permissions
