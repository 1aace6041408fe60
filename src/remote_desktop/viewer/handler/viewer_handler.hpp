#pragma once
// The state of one remote-desktop viewer: the session's handler on one side, the operations of
// the window, the input view and the JavaScript class on the other. It decides which input may
// leave the machine, remembers what it pressed so it can release it, keeps input in order
// whichever thread produced it, and turns what happens into viewer events.
//
// Threads: the session's task calls the RemoteSessionHandler slots; the main thread and the
// engine thread call the rest. No window work is done here; it is handed to the WindowPort,
// which posts it to the main queue.
//
// Lock order: a handler's state lock before ACTIVE; neither is held while a session call runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::viewer {

class ViewerHandler;

// Where the handler sends window work. Every call posts and returns at once; work for a session
// whose window is gone is dropped. Installed once by the class module.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Must call handler->frame_taken() when the main thread picks the frame up.
  virtual void frame(std::shared_ptr<ViewerHandler> handler, EncodedFrame frame) = 0;
  virtual void stats(const std::string& session_id, std::uint32_t rtt_ms,
                     std::uint32_t bitrate_kbps, bool relayed) = 0;
  virtual void displays(const std::string& session_id, std::vector<DisplayInfo> displays) = 0;
  virtual void refresh(const std::string& session_id) = 0;
  virtual void close(const std::string& session_id) = 0;
};

// Replaces the port (null: window work is dropped). Any thread.
void set_window_port(std::shared_ptr<WindowPort> port);

// Main-thread window operations of the class, installed by the window module.
struct WindowOps {
  // Builds and shows the window; "window_closed" when the handler is no longer active.
  std::function<base::Status(std::shared_ptr<ViewerHandler>, std::string device_name)> open;
  // Posts bringing the window of the session to the front.
  std::function<void(const std::string& session_id)> focus;
};
void set_window_ops(WindowOps ops);
WindowOps window_ops();

class ViewerHandler final : public RemoteSessionHandler,
                            public std::enable_shared_from_this<ViewerHandler> {
 public:
  // Frames posted to the main thread and not yet taken there, at most.
  static constexpr unsigned kMaxFramesInFlight = 4;

  ViewerHandler(std::string session_id, bool view_only);

  const std::string& session_id() const { return session_id_; }

  // RemoteSessionHandler, called by the session's task.
  void on_video(EncodedFrame frame) override;
  void on_keyframe_request() override {}
  void on_input(InputEvent) override {}
  void on_control(RemoteControl control) override;
  void on_displays(std::vector<DisplayInfo> displays) override;
  void on_stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed) override;
  void on_closed(std::string reason) override;

  // Passes local input on unless paused, view-only, blurred or closed; drops ups whose down was
  // not passed on. Any thread; never blocks on the session.
  void input(InputEvent event);
  // Tells the host to release everything, at most once between two passed-on inputs.
  void release();
  // Lets the next release() send release_all again.
  void arm();
  bool can_input();
  // Whether a key-down of `keycode` was passed on and not yet released.
  bool holds_key(std::uint16_t keycode);
  void focus_changed(bool focused);
  // "window_closed" after the end, "remote_session_not_ready" without a session, or the send
  // error (which also ends the viewer).
  [[nodiscard]] base::Status set_view_only(bool view_only);
  void select_display(std::uint32_t id);
  // Errors are ignored: a lost request is repeated by the next failure.
  void request_keyframe();
  [[nodiscard]] base::Result<std::shared_ptr<RemoteSession>> session();
  // Ends the viewer once: releases input, sends end when asked, closes the session, leaves
  // ACTIVE, closes the window and emits "closed". Later calls do nothing.
  void finish(std::string reason, bool send_end);

  // Used by bind: stores the session unless the viewer ended meanwhile (then false).
  bool attach(std::shared_ptr<RemoteSession> session);
  bool closed();
  // (paused, view_only) read together, for the window's refresh.
  std::pair<bool, bool> paused_and_view_only();
  // The main thread took a posted frame.
  void frame_taken() { frames_in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  // The state lock, for the open-window step that must hold it while it swaps ACTIVE.
  std::mutex& state_mutex() { return mutex_; }
  bool closed_locked() const { return closed_; }

 private:
  struct PendingClose {
    std::string reason;
    bool send_end = false;
  };

  void enqueue(InputEvent event, std::unique_lock<std::mutex> lock);
  void close_transport(std::string reason, bool send_end);
  void emit(base::Json event);
  void refresh();

  const std::string session_id_;

  std::mutex mutex_;  // guards every field below
  std::vector<InputEvent> input_queue_;
  std::optional<PendingClose> pending_close_;
  std::set<std::uint16_t> held_keys_;
  std::uint8_t held_buttons_ = 0;  // left 1, right 2, middle 4
  bool released_ = false;
  std::shared_ptr<RemoteSession> session_;
  bool closed_ = false;
  bool paused_ = false;
  bool blurred_ = false;
  bool view_only_;
  bool sending_ = false;

  // Outside the mutex: counted by the session's task, uncounted on the main thread.
  std::atomic<unsigned> frames_in_flight_{0};
};

// The one viewer currently active. Locked after a handler's state lock, never before.
struct ActiveViewer {
  std::mutex mutex;
  std::shared_ptr<ViewerHandler> handler;  // guarded by mutex
};
ActiveViewer& ACTIVE();

// The active handler when its session id equals `session_id` byte for byte, else
// "window_closed". Any thread.
[[nodiscard]] base::Result<std::shared_ptr<ViewerHandler>> active(std::string_view session_id);

// Takes the active handler out, if any.
std::shared_ptr<ViewerHandler> take_active();

// The reason a host's end message is reported with: the viewer's own disconnect reasons, and
// an empty one, become "host_disconnected".
std::string host_end_reason(const std::string& reason);

}  // namespace quillmere::remote_desktop::viewer
