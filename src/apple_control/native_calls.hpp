#pragma once
// What UiControlNative's bodies call for native inspection, actions, recordings and
// screenshots. Arguments arrive already converted; results are the JSON the class resolves
// with, or an error code it rejects with. The awaitables run on the engine thread and do their
// window work on the main queue.

#include <asio/awaitable.hpp>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/apple_control/capture.hpp"
#include "src/apple_control/options.hpp"

namespace quillmere::apple_control {

// inspectNativeTree: {"nodes": [...]} of the native window; {"nodes": []} without one.
asio::awaitable<base::Result<base::Json>> inspect_native_tree();

// performNativeAction: one action; "invalid_params", "ui_not_ready" or "internal_error".
asio::awaitable<base::Result<base::Json>> perform_native_action(base::Json request);

// startRecording: status right after the first frame; "already_recording", "invalid_params",
// "timeout", "ui_not_ready", "internal_error".
asio::awaitable<base::Result<base::Json>> start_recording(RecordOptions options);

// stopRecording (reason already checked): final status; "not_recording", "timeout", ...
asio::awaitable<base::Result<base::Json>> stop_recording(std::string reason);

// recordingStatus: the status object (never fails).
base::Json recording_status();

// setRecordingMode: takes effect for the next frame unless the recording has rect or frameTag.
void set_recording_mode(CaptureMode mode);

// captureWindowScreenshot's capture step: the encoded PNG with its sizes (the caller saves
// it). "timeout" after 2 s, "invalid_params", "ui_not_ready", "internal_error".
asio::awaitable<base::Result<Image>> capture_window_screenshot(CaptureOptions options);

}  // namespace quillmere::apple_control
