#include "src/apple_control/native_calls.hpp"

#include "src/apple_control_ax/inspect.hpp"
#include "src/apple_record/recorder.hpp"

namespace quillmere::apple_control {

asio::awaitable<base::Result<base::Json>> inspect_native_tree() {
  return ax::dispatch(std::nullopt);
}

asio::awaitable<base::Result<base::Json>> perform_native_action(base::Json request) {
  return ax::dispatch(std::optional<base::Json>(std::move(request)));
}

asio::awaitable<base::Result<base::Json>> start_recording(RecordOptions options) {
  return apple_record::start(std::move(options));
}

asio::awaitable<base::Result<base::Json>> stop_recording(std::string reason) {
  return apple_record::stop(std::move(reason));
}

base::Json recording_status() {
  return apple_record::status();
}

void set_recording_mode(CaptureMode mode) {
  apple_record::set_mode(mode);
}

asio::awaitable<base::Result<Image>> capture_window_screenshot(CaptureOptions options) {
  return capture(std::move(options));
}

}  // namespace quillmere::apple_control
