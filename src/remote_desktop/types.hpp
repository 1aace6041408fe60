#pragma once
// The values a remote-desktop host and viewer exchange over a private-link session, and the
// two interfaces that join host and viewer logic to such a session. The JSON forms of the
// messages come with the wire module.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/remote_desktop/errors.hpp"

namespace quillmere::remote_desktop {

enum class MouseButton { left, right, middle };

struct PointerMove {
  float x = 0, y = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
struct Button {
  MouseButton button = MouseButton::left;
  bool down = false;
  float x = 0, y = 0;
  friend bool operator==(const Button&, const Button&) = default;
};
struct Scroll {
  float dx = 0, dy = 0;
  bool precise = false;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
  std::uint16_t keycode = 0;
  bool down = false;
  std::uint32_t modifiers = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct ReleaseAll {
  friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
using InputEvent = std::variant<PointerMove, Button, Scroll, Key, Text, ReleaseAll>;

struct Start {
  bool view_only = false;
  friend bool operator==(const Start&, const Start&) = default;
};
struct ListDisplays {
  friend bool operator==(const ListDisplays&, const ListDisplays&) = default;
};
struct SelectDisplay {
  std::uint32_t id = 0;
  friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};
struct SetViewOnly {
  bool view_only = false;
  friend bool operator==(const SetViewOnly&, const SetViewOnly&) = default;
};
struct Paused {
  std::string reason;
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Resumed {
  friend bool operator==(const Resumed&, const Resumed&) = default;
};
struct End {
  std::string reason;
  friend bool operator==(const End&, const End&) = default;
};
using RemoteControl =
    std::variant<Start, ListDisplays, SelectDisplay, SetViewOnly, Paused, Resumed, End>;

// One-line text of a control message for logs: the variant name alone for ListDisplays and
// Resumed, otherwise e.g. `Start { view_only: true }`, `SelectDisplay { id: 3 }`,
// `End { reason: "user_disconnect" }` (reasons double-quoted, with backslash escapes). Pure.
inline std::string debug_text(const RemoteControl& control) {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      const char* escape = c == '"'    ? "\\\""
                           : c == '\\' ? "\\\\"
                           : c == '\n' ? "\\n"
                           : c == '\r' ? "\\r"
                           : c == '\t' ? "\\t"
                           : c == '\0' ? "\\0"
                                       : nullptr;
      if (escape != nullptr) {
        out += escape;
      } else if (c < 0x20 || c == 0x7f) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u{%x}", c);
        out += code;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + '"';
  };
  auto field = [](const char* name, const char* key, const std::string& value) {
    return std::string(name) + " { " + key + ": " + value + " }";
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  switch (control.index()) {
    case 0:
      return field("Start", "view_only", flag(std::get<Start>(control).view_only));
    case 1:
      return "ListDisplays";
    case 2:
      return field("SelectDisplay", "id", std::to_string(std::get<SelectDisplay>(control).id));
    case 3:
      return field("SetViewOnly", "view_only", flag(std::get<SetViewOnly>(control).view_only));
    case 4:
      return field("Paused", "reason", quoted(std::get<Paused>(control).reason));
    case 5:
      return "Resumed";
    default:
      return field("End", "reason", quoted(std::get<End>(control).reason));
  }
}

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// One H.264 access unit in Annex B form; never travels as JSON.
struct EncodedFrame {
  base::Bytes data;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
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
    return base::fail(errors::kRemoteSessionNotImplemented);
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
