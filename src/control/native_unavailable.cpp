// Stand-ins used only while the window inspection, action, recording and screenshot code is
// not part of the build: each capability reports itself unavailable.

#include "src/apple_control/native_calls.hpp"

namespace quillmere::apple_control {

asio::awaitable<base::Result<base::Json>> inspect_native_tree() {
  co_return base::fail("not_implemented");
}

asio::awaitable<base::Result<base::Json>> perform_native_action(base::Json) {
  co_return base::fail("not_implemented");
}

asio::awaitable<base::Result<base::Json>> start_recording(RecordOptions) {
  co_return base::fail("not_implemented");
}

asio::awaitable<base::Result<base::Json>> stop_recording(std::string) {
  // Nothing can be recording, so stopping the server finds nothing to stop.
  co_return base::fail("not_recording");
}

base::Json recording_status() {
  return {{"recording", false}};
}

void set_recording_mode(CaptureMode) {}

asio::awaitable<base::Result<Image>> capture_window_screenshot(CaptureOptions) {
  co_return base::fail("not_implemented");
}

}  // namespace quillmere::apple_control
