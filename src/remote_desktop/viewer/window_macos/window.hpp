#pragma once
// The viewer window: the remote picture, a toolbar with the display menu, the view-only
// button, the key-combination menu, a status line, full-screen and disconnect, and a banner
// while the host has paused remote control. One window at a time lives on the main thread;
// other threads reach it by posting work addressed by session id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mac/viewer_window/viewer_window.hpp"
#include "src/remote_desktop/viewer/decoder_macos.hpp"
#include "src/remote_desktop/viewer/handler/viewer_handler.hpp"
#include "src/remote_desktop/viewer/input_macos/input_view.hpp"

namespace quillmere::remote_desktop::viewer::window_macos {

inline constexpr const char* kReceiving = "正在接收画面…";
inline constexpr const char* kPausedBanner = "对方正在本机操作，已暂停";

struct Combination {
  const char* title;
  std::uint16_t keycode;
  std::uint32_t modifiers;
};
inline constexpr Combination kCombinations[] = {
    {"⌘Tab", 48, 0x100000}, {"⌘Space", 49, 0x100000}, {"⌃⌘Q", 12, 0x140000}, {"⌘Q", 12, 0x100000},
    {"⌘W", 13, 0x100000},   {"⌘⇧3", 20, 0x120000},    {"⌘C", 8, 0x100000},   {"⌘V", 9, 0x100000},
};

// The status line after a statistics report, e.g. "延迟 35ms · 4.5 Mbps · 直连".
std::string stats_text(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed);
// A display menu item, e.g. "1. 内建显示器 · 2560×1600".
std::string display_item(std::size_t position, const DisplayInfo& display);

class Window {
 public:
  Window(std::shared_ptr<ViewerHandler> handler,
         std::unique_ptr<mac::viewer_window::ViewerWindow> window);
  ~Window();

  void focus();
  void refresh();
  void stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed);
  void displays(const std::vector<DisplayInfo>& displays);
  void frame(const EncodedFrame& frame);
  void select_display(int index);
  void decode_failed();
  // Puts the newest decoded picture on the window.
  void present();
  void action(int tag);
  // Ends a composition without sending it: the view forgets it and the input method drops it.
  void discard_marked_text();

  const std::shared_ptr<ViewerHandler>& handler() const { return handler_; }
  mac::viewer_window::ViewerWindow& native() { return *window_; }
  input_macos::InputView& input_view() { return input_view_; }
  Decoder& decoder() { return decoder_; }

  // Time source of the keyframe limit, replaceable in tests.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

 private:
  void ask_for_keyframe();
  void wire_layer();

  std::shared_ptr<ViewerHandler> handler_;
  std::unique_ptr<mac::viewer_window::ViewerWindow> window_;
  input_macos::InputView input_view_;
  Decoder decoder_;
  std::vector<std::uint32_t> display_ids_;
  std::optional<std::chrono::steady_clock::time_point> keyframe_asked_at_;
};

// Builds and shows the window of the active viewer `handler` on the X display `display_name`
// (null: $DISPLAY). "window_closed" when the handler is no longer the active viewer,
// "unavailable" when no X server answers. Main thread.
[[nodiscard]] base::Status open(std::shared_ptr<ViewerHandler> handler,
                                const std::string& device_name, const char* display_name = nullptr);

// Runs `work` on the main thread on the window of `session_id`, if that window is still there.
void post(const std::string& session_id, std::function<void(Window&)> work);
// Posts taking the session's window out and dropping it.
void close(const std::string& session_id);

// The window currently shown, for the main thread (null when none).
Window* current();

// Makes the handler post its window work here and the class open windows here. Any thread.
void install();

}  // namespace quillmere::remote_desktop::viewer::window_macos
