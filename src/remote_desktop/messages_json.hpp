#pragma once
// JSON value forms of the remote-desktop messages.
//
// Writing: one object per message, "kind" holding the variant's name plus one key per field;
// keys come out in byte order (base::Json), integers in decimal, an f32 widened to double and
// written as the shortest text that reads back as that double, a non-finite f32 as null.
// Writing never fails.
//
// Reading takes the object form (unknown keys ignored, every field required) or the array form
// ["kind", field, ...] with the fields in declaration order (a DisplayInfo: its six fields).
// f32 fields take any JSON number, rounded to the nearest single-precision value; u16/u32 only
// integers written without fraction or exponent, within range; bools only true/false; texts only
// strings; a MouseButton "left", "right" or "middle", or {"left": null} and the like. Any other
// shape fails with "invalid_message" (the detail names the fault) and yields nothing partial.
// All functions are pure and may run on any thread.

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop {

// The wire name of a button: "left", "right" or "middle".
std::string_view button_name(MouseButton button);

base::Json to_json(const InputEvent& event);
base::Json to_json(const RemoteControl& control);
base::Json to_json(const DisplayInfo& display);

[[nodiscard]] base::Result<InputEvent> input_event_from_json(const base::Json& value);
[[nodiscard]] base::Result<RemoteControl> remote_control_from_json(const base::Json& value);
[[nodiscard]] base::Result<DisplayInfo> display_info_from_json(const base::Json& value);

}  // namespace quillmere::remote_desktop
