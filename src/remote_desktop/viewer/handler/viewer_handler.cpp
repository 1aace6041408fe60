#include "src/remote_desktop/viewer/handler/viewer_handler.hpp"

#include <array>

#include "src/events.hpp"
#include "src/fake/switch.hpp"
#include "src/remote_desktop/messages_json.hpp"
#include "src/remote_desktop/viewer/errors.hpp"
#include "src/remote_desktop/viewer/fake_viewer/loopback.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

struct PortCell {
  std::mutex mutex;
  std::shared_ptr<WindowPort> port;  // guarded by mutex
  WindowOps ops;                     // guarded by mutex
};

PortCell& port_cell() {
  static PortCell& cell = *new PortCell();
  return cell;
}

// Headless runs draw nowhere: frames go to the loopback's decoder stand-in, the display list to
// its log, and the rest is dropped.
class LoopbackPort final : public WindowPort {
 public:
  void frame(std::shared_ptr<ViewerHandler> handler, EncodedFrame frame) override {
    handler->frame_taken();
    if (!fake_viewer::frame(std::move(frame))) {
      handler->request_keyframe();
    }
  }
  void stats(const std::string&, std::uint32_t, std::uint32_t, bool) override {}
  void displays(const std::string&, std::vector<DisplayInfo> displays) override {
    fake_viewer::displays(displays.size());
  }
  void refresh(const std::string&) override {}
  void close(const std::string&) override {}
};

// The loopback while the fake switch is set, else the window module's port (or none). Read on
// every use: a fake can be installed while the process runs.
std::shared_ptr<WindowPort> window_port() {
  static const auto& loopback = *new std::shared_ptr<WindowPort>(std::make_shared<LoopbackPort>());
  std::shared_ptr<WindowPort> real;
  {
    std::lock_guard lock(port_cell().mutex);
    real = port_cell().port;
  }
  return fake::pick(real, loopback);
}

std::uint8_t button_bit(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return 1;
    case MouseButton::right:
      return 2;
    case MouseButton::middle:
      return 4;
  }
  return 0;
}

}  // namespace

void set_window_port(std::shared_ptr<WindowPort> port) {
  std::lock_guard lock(port_cell().mutex);
  port_cell().port = std::move(port);
}

void set_window_ops(WindowOps ops) {
  std::lock_guard lock(port_cell().mutex);
  port_cell().ops = std::move(ops);
}

WindowOps window_ops() {
  std::lock_guard lock(port_cell().mutex);
  return port_cell().ops;
}

ActiveViewer& ACTIVE() {
  static ActiveViewer& value = *new ActiveViewer();
  return value;
}

base::Result<std::shared_ptr<ViewerHandler>> active(std::string_view session_id) {
  std::lock_guard lock(ACTIVE().mutex);
  if (ACTIVE().handler == nullptr || ACTIVE().handler->session_id() != session_id) {
    return base::fail(errors::kWindowClosed, "no active viewer for this session");
  }
  return ACTIVE().handler;
}

std::shared_ptr<ViewerHandler> take_active() {
  std::lock_guard lock(ACTIVE().mutex);
  return std::exchange(ACTIVE().handler, nullptr);
}

std::string host_end_reason(const std::string& reason) {
  static constexpr std::array<std::string_view, 5> kOwn = {
      "remote_end", "window_closed", "user_disconnect", "host_disconnect", "peer_disconnect"};
  for (auto own : kOwn) {
    if (reason == own) {
      return "host_disconnected";
    }
  }
  return reason.empty() ? "host_disconnected" : reason;
}

ViewerHandler::ViewerHandler(std::string session_id, bool view_only)
    : session_id_(std::move(session_id)), view_only_(view_only) {}

void ViewerHandler::input(InputEvent event) {
  std::unique_lock lock(mutex_);
  if (paused_ || view_only_ || closed_ || blurred_) {
    return;
  }
  if (auto* button = std::get_if<Button>(&event)) {
    auto bit = button_bit(button->button);
    if (button->down) {
      held_buttons_ |= bit;
    } else if ((held_buttons_ & bit) == 0) {
      return;
    } else {
      held_buttons_ &= static_cast<std::uint8_t>(~bit);
    }
  } else if (auto* key = std::get_if<Key>(&event)) {
    if (key->down) {
      held_keys_.insert(key->keycode);
    } else if (held_keys_.erase(key->keycode) == 0) {
      return;
    }
  } else if (std::holds_alternative<ReleaseAll>(event)) {
    lock.unlock();
    release();
    return;
  }
  released_ = false;
  enqueue(std::move(event), std::move(lock));
}

// One thread at a time sends; the others append, so the wire keeps the order of `input`.
void ViewerHandler::enqueue(InputEvent event, std::unique_lock<std::mutex> lock) {
  if (sending_) {
    input_queue_.push_back(std::move(event));
    return;
  }
  if (session_ == nullptr) {
    return;
  }
  auto session = session_;
  sending_ = true;
  lock.unlock();
  for (;;) {
    auto sent = session->send_input(std::move(event));
    if (!sent) {
      finish(sent.error().code, false);
    }
    lock.lock();
    if (input_queue_.empty()) {
      break;
    }
    event = std::move(input_queue_.front());
    input_queue_.erase(input_queue_.begin());
    lock.unlock();
  }
  sending_ = false;
  auto close = std::exchange(pending_close_, std::nullopt);
  lock.unlock();
  if (close) {
    close_transport(std::move(close->reason), close->send_end);
  }
}

void ViewerHandler::release() {
  std::unique_lock lock(mutex_);
  held_keys_.clear();
  held_buttons_ = 0;
  if (std::exchange(released_, true)) {
    return;
  }
  enqueue(ReleaseAll{}, std::move(lock));
}

void ViewerHandler::arm() {
  std::lock_guard lock(mutex_);
  if (!closed_ && !paused_ && !blurred_ && !view_only_) {
    released_ = false;
  }
}

bool ViewerHandler::can_input() {
  std::lock_guard lock(mutex_);
  return !closed_ && !paused_ && !view_only_ && !blurred_;
}

bool ViewerHandler::holds_key(std::uint16_t keycode) {
  std::lock_guard lock(mutex_);
  return held_keys_.contains(keycode);
}

void ViewerHandler::focus_changed(bool focused) {
  {
    std::lock_guard lock(mutex_);
    blurred_ = !focused;
  }
  if (focused) {
    arm();
  } else {
    release();
  }
}

base::Status ViewerHandler::set_view_only(bool view_only) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return base::fail(errors::kWindowClosed, "the viewer has ended");
    }
    if (view_only_ == view_only) {
      return {};
    }
    view_only_ = view_only;
  }
  if (view_only) {
    release();
  }
  auto session = this->session();
  if (!session) {
    return base::Status(tl::unexpect, session.error());
  }
  auto sent = (*session)->send_control(SetViewOnly{view_only});
  if (!sent) {
    finish(sent.error().code, false);
    return sent;
  }
  if (!view_only) {
    arm();
  }
  refresh();
  emit({{"event", "viewOnly"}, {"viewOnly", view_only}});
  return {};
}

void ViewerHandler::select_display(std::uint32_t id) {
  if (closed()) {
    return;
  }
  release();
  auto session = this->session();
  if (!session) {
    finish(session.error().code, false);
    return;
  }
  auto sent = (*session)->send_control(SelectDisplay{id});
  if (!sent) {
    finish(sent.error().code, false);
    return;
  }
  arm();
  emit({{"event", "display"}, {"displayId", id}});
}

void ViewerHandler::request_keyframe() {
  if (auto session = this->session()) {
    (void)(*session)->request_keyframe();
  }
}

base::Result<std::shared_ptr<RemoteSession>> ViewerHandler::session() {
  std::lock_guard lock(mutex_);
  if (session_ == nullptr) {
    return base::fail(errors::kRemoteSessionNotReady, "the viewer has no session");
  }
  return session_;
}

void ViewerHandler::finish(std::string reason, bool send_end) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(closed_, true)) {
      return;
    }
  }
  release();
  {
    std::lock_guard lock(mutex_);
    if (sending_) {
      // The sender closes once its queue, including our release_all, is out.
      pending_close_ = PendingClose{std::move(reason), send_end};
      return;
    }
  }
  close_transport(std::move(reason), send_end);
}

void ViewerHandler::close_transport(std::string reason, bool send_end) {
  std::shared_ptr<RemoteSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::exchange(session_, nullptr);
  }
  if (session != nullptr) {
    if (send_end) {
      (void)session->send_control(End{reason});
    }
    session->close(reason);
  }
  {
    std::lock_guard lock(ACTIVE().mutex);
    if (ACTIVE().handler.get() == this) {
      ACTIVE().handler = nullptr;
    }
  }
  if (auto port = window_port()) {
    port->close(session_id_);
  }
  emit({{"event", "closed"}, {"reason", reason}});
}

void ViewerHandler::emit(base::Json event) {
  event["sessionId"] = session_id_;
  Events::try_send(EVENTS, std::move(event));
}

void ViewerHandler::refresh() {
  if (auto port = window_port()) {
    port->refresh(session_id_);
  }
}

void ViewerHandler::on_video(EncodedFrame frame) {
  if (closed()) {
    return;
  }
  if (frames_in_flight_.fetch_add(1, std::memory_order_relaxed) < kMaxFramesInFlight) {
    if (auto port = window_port()) {
      port->frame(shared_from_this(), std::move(frame));
    } else {
      frame_taken();
    }
    return;
  }
  // A busy main thread gets a fresh keyframe soon rather than a growing backlog.
  frame_taken();
  request_keyframe();
}

void ViewerHandler::on_control(RemoteControl control) {
  if (auto* end = std::get_if<End>(&control)) {
    finish(host_end_reason(end->reason), false);
    return;
  }
  auto* paused = std::get_if<Paused>(&control);
  if (paused == nullptr && !std::holds_alternative<Resumed>(control)) {
    return;
  }
  bool pause = paused != nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || paused_ == pause) {
      return;
    }
    paused_ = pause;
  }
  if (pause) {
    release();
  } else {
    arm();
  }
  refresh();
  if (pause) {
    emit({{"event", "paused"}, {"reason", paused->reason}});
  } else {
    emit({{"event", "resumed"}});
  }
}

void ViewerHandler::on_displays(std::vector<DisplayInfo> displays) {
  if (closed()) {
    return;
  }
  base::Json list = base::Json::array();
  for (const auto& display : displays) {
    list.push_back(to_json(display));
  }
  emit({{"event", "displays"}, {"displays", std::move(list)}});
  if (auto port = window_port()) {
    port->displays(session_id_, std::move(displays));
  }
}

void ViewerHandler::on_stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed) {
  if (closed()) {
    return;
  }
  if (auto port = window_port()) {
    port->stats(session_id_, rtt_ms, bitrate_kbps, relayed);
  }
  emit(
      {{"event", "stats"}, {"rttMs", rtt_ms}, {"bitrateKbps", bitrate_kbps}, {"relayed", relayed}});
}

void ViewerHandler::on_closed(std::string reason) {
  finish(std::move(reason), false);
}

bool ViewerHandler::attach(std::shared_ptr<RemoteSession> session) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  session_ = std::move(session);
  return true;
}

bool ViewerHandler::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::pair<bool, bool> ViewerHandler::paused_and_view_only() {
  std::lock_guard lock(mutex_);
  return {paused_, view_only_};
}

}  // namespace quillmere::remote_desktop::viewer
