#pragma once
// Remote-desktop messages as request frames on the business data channel.
//
// A control of kind K travels as operation "remote.K" with the control's JSON object, minus
// "kind", as params; an input event as "remote.input" with its whole object; a display list as
// "remote.displays" with params {"displays": [...]}. Example of an encoded frame:
//   {"type":"request","version":1,"request_id":"remote.select_display:<uuid v4>",
//    "operation":"remote.select_display","params":{"id":2}}

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::wire {

// Frames longer than this are neither sent nor read; exactly this many bytes are allowed.
inline constexpr std::size_t kMaxFrameBytes = 65536;

struct Message {
  struct Control {
    RemoteControl control;
    friend bool operator==(const Control&, const Control&) = default;
  };
  struct Input {
    InputEvent event;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Displays {
    std::vector<DisplayInfo> displays;  // in the host's order
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  std::variant<Control, Input, Displays> body;

  // The frame text of a fresh request (random request id). Error codes, first failure wins:
  //   "invalid_input"        an input event that `valid_input` refuses
  //   "invalid_display"      a display whose scale is not finite
  //   the allow-list's code  the operation is not admitted for "@remote-desktop" (not for the
  //                          nine remote operations)
  //   the UUID generator's code, when no random bytes can be had
  //   "frame_encode_failed"  the frame cannot be written (a text that is not UTF-8)
  //   "frame_too_large"      the text is longer than kMaxFrameBytes
  // Pure apart from the random source; any thread.
  [[nodiscard]] static base::Result<base::Bytes> encode(Message message);

  // Reads one frame received on the business channel: a version-1 request (operation, params),
  // event (event_type, payload) or successful response with a non-null result (the request id
  // up to its first colon, result). Anything else, any operation outside the remote ones, and
  // any payload that does not read as the message gives nothing; no error reaches the peer.
  // Pure; any thread.
  static std::optional<Message> decode(std::string_view text);

  friend bool operator==(const Message&, const Message&) = default;
};

// Whether an input event may travel as a frame: never a PointerMove (those go as pointer
// packets), a Button or Scroll only with finite coordinates; no range test. Pure.
bool valid_input(const InputEvent& event);

}  // namespace quillmere::remote_desktop::wire
