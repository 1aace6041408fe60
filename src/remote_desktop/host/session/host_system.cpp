#include "src/remote_desktop/host/session/host_system.hpp"

#include "platform/mac/cg_event/event.hpp"
#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/source.hpp"
#include "src/remote_desktop/host/banner/banner.hpp"
#include "src/remote_desktop/host/capture.hpp"
#include "src/remote_desktop/host/permissions/permissions.hpp"
#include "src/remote_desktop/host/safety/safety.hpp"
#include "src/remote_desktop/host/session/errors.hpp"

namespace quillmere::remote_desktop::host::session {
namespace {

namespace sc = mac::screen_capture;

class RealCapture final : public CaptureControl {
 public:
  explicit RealCapture(std::unique_ptr<Capture> capture) : capture_(std::move(capture)) {}
  base::Status rate(std::uint32_t bits_per_second) override {
    return capture_->rate(bits_per_second);
  }
  base::Status request_keyframe() override { return capture_->request_keyframe(); }

 private:
  std::unique_ptr<Capture> capture_;
};

class SystemHost final : public HostSystem {
 public:
  std::vector<DisplayInfo> list_displays() override { return permissions::list_displays(); }

  base::Status check_open(std::uint32_t display, bool view_only) override {
    auto mode = sc::display_mode(display);
    auto bounds = sc::display_bounds(display);
    if (!mode || mode->pixel_width == 0 || mode->pixel_height == 0 || !bounds ||
        !(bounds->width > 0) || !(bounds->height > 0)) {
      return base::fail(errors::kDisplayNotFound);
    }
    if (!sc::preflight_screen_capture_access()) {
      return base::fail(errors::kScreenRecordingDenied);
    }
    if (!view_only && !mac::cg_event::is_process_trusted()) {
      return base::fail(errors::kAccessibilityDenied);
    }
    return {};
  }

  base::Result<std::unique_ptr<CaptureControl>> start_capture(
      std::uint32_t display, Clock::time_point origin, FrameSink sink,
      std::function<bool()> still_current) override {
    auto capture = Capture::start(display, origin, std::move(sink), std::move(still_current));
    if (!capture) {
      return tl::unexpected(capture.error());
    }
    return std::make_unique<RealCapture>(std::move(*capture));
  }

  base::Result<Running> start_monitor(std::function<void()> on_local_input,
                                      std::function<void()> on_tap_lost) override {
    auto monitor = safety::Monitor::start(std::move(on_local_input), std::move(on_tap_lost));
    if (!monitor) {
      return tl::unexpected(monitor.error());
    }
    return monitor->running;
  }

  base::Status show_banner(std::uint64_t generation, std::uint32_t display, bool view_only,
                           std::function<void()> on_disconnect) override {
    return banner::show(generation, display, view_only, std::move(on_disconnect));
  }
  void update_banner(std::uint64_t generation, bool view_only, bool paused) override {
    banner::update(generation, view_only, paused);
  }
  void hide_banner(std::uint64_t generation) override { banner::hide(generation); }

  base::Status inject(input::Input& held, std::uint32_t display, const InputEvent& event,
                      Clock::time_point now) override {
    auto bounds = sc::display_bounds(display);
    if (!bounds) {
      return base::fail(errors::kDisplayNotFound);
    }
    return input::inject(held, {bounds->x, bounds->y, bounds->width, bounds->height}, event, now);
  }
  void release(input::Input& held) override { held.release(); }

  void lock_screen() override { safety::lock_screen(); }
};

}  // namespace

std::shared_ptr<HostSystem> make_system_host() {
  return std::make_shared<SystemHost>();
}

}  // namespace quillmere::remote_desktop::host::session
