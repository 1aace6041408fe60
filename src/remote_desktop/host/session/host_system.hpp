#pragma once
// Everything the host controller needs of the machine: display checks, the capture, the
// local-input monitor, the consent banner, input injection and the screen lock. The real
// backend joins the host modules; tests hand the controller a scripted one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/error.hpp"
#include "src/remote_desktop/host/frame_sink.hpp"
#include "src/remote_desktop/host/input/input.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::host::session {

// A running capture; dropping it stops the stream. Any thread.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  [[nodiscard]] virtual base::Status rate(std::uint32_t bits_per_second) = 0;
  [[nodiscard]] virtual base::Status request_keyframe() = 0;
};

class HostSystem {
 public:
  using Clock = std::chrono::steady_clock;
  using Running = std::shared_ptr<std::atomic<bool>>;

  virtual ~HostSystem() = default;

  // The displays with a usable mode; empty when the system cannot say. Any thread.
  virtual std::vector<DisplayInfo> list_displays() = 0;

  // Whether `display` can be streamed: "display_not_found", "screen_recording_denied", and
  // unless `view_only` "accessibility_denied", checked in that order.
  [[nodiscard]] virtual base::Status check_open(std::uint32_t display, bool view_only) = 0;

  // Starts capturing `display`; blocks. The capture's start errors.
  [[nodiscard]] virtual base::Result<std::unique_ptr<CaptureControl>> start_capture(
      std::uint32_t display, Clock::time_point origin, FrameSink sink,
      std::function<bool()> still_current) = 0;

  // Starts the local-input monitor; clearing the returned flag stops it. Both callbacks run on
  // the monitor's thread. "local_monitor_unavailable". Blocks up to 2 s.
  [[nodiscard]] virtual base::Result<Running> start_monitor(std::function<void()> on_local_input,
                                                            std::function<void()> on_tap_lost) = 0;

  // The consent banner of one generation. show blocks until it is up; update and hide return
  // at once. `on_disconnect` may run on any thread.
  [[nodiscard]] virtual base::Status show_banner(std::uint64_t generation, std::uint32_t display,
                                                 bool view_only,
                                                 std::function<void()> on_disconnect) = 0;
  virtual void update_banner(std::uint64_t generation, bool view_only, bool paused) = 0;
  virtual void hide_banner(std::uint64_t generation) = 0;

  // Posts one peer event on `display`; the injection's error codes. Called under the
  // controller's state lock.
  [[nodiscard]] virtual base::Status inject(input::Input& held, std::uint32_t display,
                                            const InputEvent& event, Clock::time_point now) = 0;
  // Releases everything `held` records and resets it. Under the controller's state lock.
  virtual void release(input::Input& held) = 0;

  // Locks the screen; never fails; blocks.
  virtual void lock_screen() = 0;
};

// The backend over the host's capture, safety, input, permissions and banner modules. The
// banner needs the main queue running: show waits for it (up to 3 s) and fails with
// "banner_unavailable" when it is not served.
std::shared_ptr<HostSystem> make_system_host();

}  // namespace quillmere::remote_desktop::host::session
