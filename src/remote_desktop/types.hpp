#pragma once
// The values a remote-desktop host and viewer exchange over a private-link session, and the
// two interfaces that join host and viewer logic to such a session. The JSON forms of the
// messages come with the wire module.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::remote_desktop {

enum class MouseButton { left, right, middle };

struct PointerMove {
  float x = 0, y = 0;
};
struct Button {
  MouseButton button = MouseButton::left;
  bool down = false;
  float x = 0, y = 0;
};
struct Scroll {
  float dx = 0, dy = 0;
  bool precise = false;
};
struct Key {
  std::uint16_t keycode = 0;
  bool down = false;
  std::uint32_t modifiers = 0;
};
struct Text {
  std::string text;
};
struct ReleaseAll {};
using InputEvent = std::variant<PointerMove, Button, Scroll, Key, Text, ReleaseAll>;

struct Start {
  bool view_only = false;
};
struct ListDisplays {};
struct SelectDisplay {
  std::uint32_t id = 0;
};
struct SetViewOnly {
  bool view_only = false;
};
struct Paused {
  std::string reason;
};
struct Resumed {};
struct End {
  std::string reason;
};
using RemoteControl =
    std::variant<Start, ListDisplays, SelectDisplay, SetViewOnly, Paused, Resumed, End>;

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1;
  bool primary = false;
};

// One H.264 access unit in Annex B form; never travels as JSON.
struct EncodedFrame {
  base::Bytes data;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
};

// What the host controller or the viewer calls to send. Any thread.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  [[nodiscard]] virtual base::Status send_video(EncodedFrame frame) = 0;
  [[nodiscard]] virtual base::Status send_input(InputEvent event) = 0;
  [[nodiscard]] virtual base::Status send_control(RemoteControl control) = 0;
  virtual void close(std::string reason) = 0;
  [[nodiscard]] virtual base::Status request_keyframe() = 0;
  [[nodiscard]] virtual base::Status send_displays(std::vector<DisplayInfo>) {
    return base::fail("remote_session_not_implemented");
  }
};

// What a session calls back, one call at a time from the session's task.
class RemoteSessionHandler {
 public:
  virtual ~RemoteSessionHandler() = default;
  virtual void on_video(EncodedFrame frame) = 0;
  virtual void on_keyframe_request() = 0;
  virtual void on_input(InputEvent event) = 0;
  virtual void on_control(RemoteControl control) = 0;
  virtual void on_displays(std::vector<DisplayInfo> displays) = 0;
  virtual void on_stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed) = 0;
  virtual void on_closed(std::string reason) = 0;
};

}  // namespace quillmere::remote_desktop
