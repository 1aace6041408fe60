#pragma once
// The host side of one remote-desktop session: the handler the session calls on the host. It
// streams one display through the session, adapts the bit rate to the link, injects the
// viewer's input, pauses control while the local user is active, keeps the consent banner up
// to date, reports "start"/"state"/"end" to the host module's events and ends exactly once.
//
// Staleness is handled by generations: every open takes a process-wide number from 1, and the
// streaming thread, capture checks and banner actions of an older open give up. The tick and
// streaming threads hold the controller only weakly and are never joined.
//
//   auto controller = RemoteHostController::attach_session(id, options, system, attach);
//   ...
//   (*controller)->close_if(std::nullopt, "user_disconnect");

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/remote_desktop/host/input/input.hpp"
#include "src/remote_desktop/host/session/frame_mailbox.hpp"
#include "src/remote_desktop/host/session/host_system.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::host::session {

using Clock = std::chrono::steady_clock;

struct HostOptions {
  std::optional<std::uint32_t> display;  // none: the primary display
  Clock::duration idle_timeout = std::chrono::seconds(900);
  bool lock_on_end = true;
  // Where "start", "state" and "end" go; unset means the host module's Events. Any thread,
  // must not block.
  std::function<void(base::Json)> emit;
};

inline constexpr std::uint32_t kMinBitRate = 500'000;
inline constexpr std::uint32_t kMaxBitRate = 8'000'000;
inline constexpr auto kHeldInputTimeout = std::chrono::milliseconds(1900);
inline constexpr auto kResumeAfter = std::chrono::seconds(3);

// Binds a handler to the session with this id; the glue's errors ("session_not_found", ...).
using AttachFn = std::function<base::Result<std::shared_ptr<RemoteSession>>(
    std::string_view transport_id, std::shared_ptr<RemoteSessionHandler> handler)>;

class RemoteHostController final : public RemoteSessionHandler,
                                   public std::enable_shared_from_this<RemoteHostController> {
 public:
  // A controller that is neither attached nor bound. Any thread.
  static std::shared_ptr<RemoteHostController> create(std::string transport_id, HostOptions options,
                                                      std::shared_ptr<HostSystem> system);

  // Creates, attaches through `attach` and binds; the attach error is returned unchanged and
  // the controller discarded. Does not suspend.
  [[nodiscard]] static base::Result<std::shared_ptr<RemoteHostController>> attach_session(
      std::string transport_id, HostOptions options, std::shared_ptr<HostSystem> system,
      const AttachFn& attach);

  // Fills the set-once session slot (a second session is dropped) and starts the tick thread.
  void bind(std::shared_ptr<RemoteSession> session);

  // Reopens on display `id` keeping the view-only mode: "display_not_found",
  // "screen_recording_denied", "accessibility_denied", "invalid_session_state" (ended, or not
  // started yet). Blocks only for the display checks.
  [[nodiscard]] base::Status select_display(std::uint32_t id);

  bool closed() const;
  const std::string& transport_id() const { return transport_id_; }

  // Ends the controller once: releases input, stops monitor and capture, hides the banner,
  // sends "end" with `reason`, locks the screen if frames had flowed and closes the session.
  // With a generation, does nothing unless it is the current one. Any thread; may block for the
  // screen lock.
  void close_if(std::optional<std::uint64_t> generation, const std::string& reason);

  // One step of the timers: idle limit, held-input release and resume after local activity.
  // False once the controller has ended. The tick thread calls it every 50 ms.
  bool tick(Clock::time_point now);

  // Local input seen by the monitor.
  void on_local_input();

  // RemoteSessionHandler, called one at a time by the session.
  void on_video(EncodedFrame) override {}
  void on_keyframe_request() override;
  void on_input(InputEvent event) override;
  void on_control(RemoteControl control) override;
  void on_displays(std::vector<DisplayInfo>) override {}
  void on_stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed) override;
  void on_closed(std::string reason) override;

  ~RemoteHostController() override;

  // Test views of the state.
  std::uint32_t bitrate() const;
  std::uint64_t generation() const;

 private:
  struct State {
    Clock::time_point last_activity, last_peer, last_local;
    Clock::duration idle_timeout{};
    bool view_only = true;
    bool paused = false;
    input::Input input;
    HostSystem::Running monitor;
    std::unique_ptr<CaptureControl> capture;
    std::shared_ptr<FrameMailbox> mailbox;
    std::uint64_t generation = 0;
    std::uint32_t display = 0;
    std::uint32_t bitrate = 4'000'000;
    bool ended = false;
    bool started = false;
    bool streamed = false;
    bool relayed = false;
  };

  RemoteHostController(std::string transport_id, HostOptions options,
                       std::shared_ptr<HostSystem> system);

  [[nodiscard]] base::Status start(bool view_only);
  [[nodiscard]] base::Status open(std::uint32_t display, bool view_only, bool first);
  static base::Status setup(std::weak_ptr<RemoteHostController> weak, std::uint64_t generation,
                            std::uint32_t display, bool view_only);
  static base::Status stream(const std::weak_ptr<RemoteHostController>& weak,
                             std::uint64_t generation, std::shared_ptr<FrameMailbox> mailbox,
                             std::unique_ptr<CaptureControl> capture);
  // What `with_current` found: the controller while it lives, and whether the step ran.
  struct Current {
    std::shared_ptr<RemoteHostController> self;
    bool ran = false;
    explicit operator bool() const { return ran; }
  };
  // Runs `step(controller)` under the state lock if the controller still lives and `generation`
  // is still its current one; a stale or gone setup ends quietly on a false answer.
  template <class Step>
  static Current with_current(const std::weak_ptr<RemoteHostController>& weak,
                              std::uint64_t generation, Step&& step);
  bool current_locked(std::uint64_t generation) const;
  std::unique_ptr<CaptureControl> take_capture_locked();
  void report_locked(const char* name);
  std::shared_ptr<RemoteSession> session() const;
  void send_or_end(RemoteControl control);
  void emit(base::Json event) const;
  void set_view_only(bool view_only);

  const std::string transport_id_;
  const HostOptions options_;
  const std::shared_ptr<HostSystem> system_;
  const Clock::time_point created_;

  mutable std::mutex session_mutex_;
  std::shared_ptr<RemoteSession> session_;  // guarded by session_mutex_, set once

  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
};

}  // namespace quillmere::remote_desktop::host::session
