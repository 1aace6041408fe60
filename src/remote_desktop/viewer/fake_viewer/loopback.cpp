#include "src/remote_desktop/viewer/fake_viewer/loopback.hpp"

#include <memory>

#include "src/fake/switch.hpp"
#include "src/remote_desktop/viewer/contract/pending.hpp"
#include "src/remote_desktop/viewer/fake_viewer/errors.hpp"
#include "src/remote_desktop/viewer/h264.hpp"

namespace quillmere::remote_desktop::viewer::fake_viewer {

LogCell& LOG() {
  static LogCell& cell = *new LogCell();
  return cell;
}

base::Status Loopback::send_video(EncodedFrame) {
  return base::fail(errors::kViewerOnly, "a viewer sends no video");
}

base::Status Loopback::send_input(InputEvent event) {
  std::lock_guard lock(LOG().mutex);
  if (std::holds_alternative<ReleaseAll>(event)) {
    ++LOG().log.releases;
  } else {
    ++LOG().log.inputs;
  }
  return {};
}

base::Status Loopback::send_control(RemoteControl control) {
  std::string text = debug_text(control);
  std::lock_guard lock(LOG().mutex);
  LOG().log.controls.push_back(std::move(text));
  return {};
}

void Loopback::close(std::string) {
  std::lock_guard lock(LOG().mutex);
  LOG().log.closed = true;
}

base::Status Loopback::request_keyframe() {
  std::lock_guard lock(LOG().mutex);
  ++LOG().log.keyframes_requested;
  return {};
}

base::Status register_session(const std::string& session_id, const std::string& device_id) {
  {
    std::lock_guard lock(LOG().mutex);
    LOG().log.closed = false;
    LOG().log.awaiting_keyframe = true;
    if (LOG().log.use_transport) {
      return {};
    }
  }
  auto loopback = std::make_shared<Loopback>();
  if (!fake::enabled()) {
    return base::fail(errors::kInvalidViewerBinding, "loopback sessions exist only in fake mode");
  }
  return ViewerSessionRegistry::insert(session_id, device_id,
                                       Source(std::shared_ptr<RemoteSession>(loopback)));
}

bool frame(EncodedFrame frame) {
  std::lock_guard lock(LOG().mutex);
  auto& log = LOG().log;
  auto unit = h264::parse(frame.data);
  frame = {};
  if (!unit) {
    log.awaiting_keyframe = true;
    return false;
  }
  if (!unit->vcl) {
    return true;
  }
  if (log.awaiting_keyframe && !unit->idr) {
    return false;
  }
  log.awaiting_keyframe = false;
  ++log.frames;
  return true;
}

void displays(std::size_t count) {
  std::lock_guard lock(LOG().mutex);
  LOG().log.displays = count;
}

}  // namespace quillmere::remote_desktop::viewer::fake_viewer
