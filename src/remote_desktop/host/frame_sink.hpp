#pragma once
// Where the capture and its encoder deliver their results: every encoded picture, or an error
// code ("capture_stopped", "invalid_encoded_frame", "vt_error_<status>") after which the host
// controller ends the stream. The callable is shared by both and called from the capture queue,
// the system's stream callbacks and the encoder's output thread, so it must be safe on any
// thread and must not call back into the capture synchronously.

#include <functional>
#include <string>
#include <variant>

#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::host {

using FrameOrError = std::variant<EncodedFrame, std::string>;
using FrameSink = std::function<void(FrameOrError)>;

}  // namespace quillmere::remote_desktop::host
