#include "src/remote_desktop/viewer/window_macos/window.hpp"

#include <cstdio>

#include "platform/base/errors.hpp"
#include "platform/dispatch/queue.hpp"

namespace quillmere::remote_desktop::viewer::window_macos {
namespace {

using mac::viewer_window::Control;
using mac::viewer_window::ControlKind;

constexpr double kContentWidth = 1080;
constexpr double kContentHeight = 651.5;
constexpr auto kKeyframeInterval = std::chrono::milliseconds(500);
constexpr auto kPumpInterval = std::chrono::milliseconds(16);

// Only the main thread touches it.
thread_local std::unique_ptr<Window> WINDOW;

void schedule_pump() {
  dispatch::main_queue().after(kPumpInterval, [] {
    if (WINDOW != nullptr) {
      WINDOW->native().pump();
      schedule_pump();
    }
  });
}

void add_controls(mac::viewer_window::ViewerWindow& w) {
  auto add = [&w](int tag, ControlKind kind, const char* title, double x, double width) {
    Control c;
    c.tag = tag;
    c.kind = kind;
    c.title = title;
    c.frame = {x, 7, width, 30};
    c.right_anchored = tag == 4 || tag == 5;
    if (kind == ControlKind::popup || kind == ControlKind::pull_down) {
      c.items = {title};
      c.selected = 0;
    }
    w.add_control(std::move(c));
  };
  add(1, ControlKind::popup, "显示器", 10, 182);
  add(2, ControlKind::toggle, "仅查看", 200, 80);
  add(3, ControlKind::pull_down, "组合键", 286, 100);
  add(4, ControlKind::button, "全屏", 922, 72);
  add(5, ControlKind::button, "断开", 998, 72);
  w.control(1)->enabled = false;
  for (const auto& combination : kCombinations) {
    w.control(3)->items.emplace_back(combination.title);
  }
}

void wire_input(Window& window) {
  auto& native = window.native();
  auto* w = &window;
  mac::viewer_window::Callbacks callbacks;
  callbacks.action = [w](int tag) { w->action(tag); };
  callbacks.button = [w](const mac::viewer_window::ButtonInput& e, double x, double y) {
    w->input_view().button(e, x, y, w->native().area_width(), w->native().area_height());
  };
  callbacks.motion = [w](const mac::viewer_window::MotionInput& e, double x, double y) {
    w->input_view().motion(e, x, y, w->native().area_width(), w->native().area_height());
  };
  callbacks.key = [w](const mac::viewer_window::KeyInput& e) { w->input_view().key(e); };
  callbacks.focus = [w](bool focused) {
    w->handler()->focus_changed(focused);
    if (!focused) {
      w->discard_marked_text();
    }
  };
  callbacks.composition = [w](const mac::viewer_window::Composition& c) {
    w->input_view().set_marked_text(c);
  };
  // Keys the viewer may not send are not composed either.
  callbacks.text_input_allowed = [w] { return w->handler()->can_input(); };
  // The user closed the window: end the viewer, which then posts our close.
  callbacks.close_requested = [w] { w->handler()->finish("window_closed", true); };
  // A resize is rare: the latest picture is fitted again here, on the main thread.
  callbacks.picture_area_resized = [w] {
    if (auto picture = w->decoder().layer()->latest_picture();
        picture && picture->image && w->native().draw_video(*picture->image)) {
      w->present();
    }
  };
  native.set_callbacks(std::move(callbacks));
}

struct Port final : WindowPort {
  void frame(std::shared_ptr<ViewerHandler> handler, EncodedFrame frame) override {
    auto shared = std::make_shared<EncodedFrame>(std::move(frame));
    post(handler->session_id(), [handler, shared](Window& w) {
      handler->frame_taken();
      w.frame(*shared);
    });
  }
  void stats(const std::string& id, std::uint32_t rtt, std::uint32_t kbps, bool relayed) override {
    post(id, [rtt, kbps, relayed](Window& w) { w.stats(rtt, kbps, relayed); });
  }
  void displays(const std::string& id, std::vector<DisplayInfo> list) override {
    post(id, [list = std::move(list)](Window& w) { w.displays(list); });
  }
  void refresh(const std::string& id) override {
    post(id, [](Window& w) { w.refresh(); });
  }
  void close(const std::string& id) override { window_macos::close(id); }
};

}  // namespace

std::string stats_text(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed) {
  char mbps[32];
  std::snprintf(mbps, sizeof mbps, "%.1f", bitrate_kbps / 1000.0);
  return "延迟 " + std::to_string(rtt_ms) + "ms · " + mbps + " Mbps · " +
         (relayed ? "中继" : "直连");
}

std::string display_item(std::size_t position, const DisplayInfo& display) {
  return std::to_string(position) + ". " + display.name + " · " + std::to_string(display.width) +
         "×" + std::to_string(display.height);
}

Window::Window(std::shared_ptr<ViewerHandler> handler,
               std::unique_ptr<mac::viewer_window::ViewerWindow> window)
    : handler_(std::move(handler)), window_(std::move(window)), input_view_(handler_) {
  wire_layer();
}

Window::~Window() {
  // The decoding thread draws into the native window: cut it off first.
  decoder_.layer()->set_renderer(nullptr);
  decoder_.layer()->set_failure_callback(nullptr);
}

// Pictures are scaled and converted on the decoding thread; the main thread only puts them on
// the window. A failure found there comes back as the layer's failed-to-decode notice.
void Window::wire_layer() {
  auto* native = window_.get();
  const std::string id = handler_->session_id();
  decoder_.layer()->set_renderer([native, id](const mac::display_layer::Picture& picture) {
    if (picture.image && native->draw_video(*picture.image)) {
      post(id, [](Window& w) { w.present(); });
    }
  });
  decoder_.layer()->set_failure_callback(
      [id](mac::vt::OSStatus) { post(id, [](Window& w) { w.decode_failed(); }); });
}

void Window::present() {
  window_->present_video();
}

void Window::discard_marked_text() {
  input_view_.discard_marked_text();
  window_->discard_composition();
}

void Window::focus() {
  window_->raise_and_focus();
}

void Window::refresh() {
  auto [paused, view_only] = handler_->paused_and_view_only();
  if (paused || view_only) {
    discard_marked_text();
  }
  window_->set_banner(kPausedBanner, paused);
  window_->control(3)->enabled = !paused && !view_only;
  window_->control(2)->on = view_only;
  window_->redraw();
}

void Window::stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps, bool relayed) {
  window_->set_status(stats_text(rtt_ms, bitrate_kbps, relayed));
  window_->redraw();
}

void Window::displays(const std::vector<DisplayInfo>& list) {
  Control* menu = window_->control(1);
  std::optional<std::uint32_t> remembered;
  if (menu->selected >= 0 && static_cast<std::size_t>(menu->selected) < display_ids_.size()) {
    remembered = display_ids_[static_cast<std::size_t>(menu->selected)];
  }
  display_ids_.clear();
  menu->items.clear();
  int primary = 0;
  int keep = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    display_ids_.push_back(list[i].id);
    menu->items.push_back(display_item(i + 1, list[i]));
    if (list[i].primary) {
      primary = static_cast<int>(i);
    }
    if (remembered && *remembered == list[i].id) {
      keep = static_cast<int>(i);
    }
  }
  menu->selected = list.empty() ? -1 : (keep >= 0 ? keep : primary);
  menu->enabled = menu->items.size() > 1;
  window_->redraw();
}

void Window::frame(const EncodedFrame& frame) {
  switch (decoder_.push(frame)) {
    case PushOutcome::kShown: {
      input_view_.set_picture_size(frame.width, frame.height);
      keyframe_asked_at_.reset();
      return;
    }
    case PushOutcome::kNoPicture:
      return;
    case PushOutcome::kKeyframeNeeded:
      decode_failed();
      return;
  }
}

void Window::decode_failed() {
  decoder_.flush();
  ask_for_keyframe();
}

void Window::ask_for_keyframe() {
  auto at = now();
  if (keyframe_asked_at_ && at - *keyframe_asked_at_ < kKeyframeInterval) {
    return;
  }
  keyframe_asked_at_ = at;
  handler_->request_keyframe();
}

void Window::select_display(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= display_ids_.size()) {
    return;
  }
  // No pointer position until the new display's first picture is shown.
  input_view_.set_picture_size(0, 0);
  decoder_.flush();
  handler_->select_display(display_ids_[static_cast<std::size_t>(index)]);
}

void Window::action(int tag) {
  switch (tag) {
    case 1: {
      int index = window_->control(1)->selected;
      post(handler_->session_id(), [index](Window& w) { w.select_display(index); });
      break;
    }
    case 2:
      (void)handler_->set_view_only(window_->control(2)->on);
      break;
    case 3: {
      int pick = window_->control(3)->selected - 1;
      window_->control(3)->selected = 0;
      if (pick >= 0 && pick < static_cast<int>(std::size(kCombinations))) {
        const auto& c = kCombinations[pick];
        handler_->input(Key{c.keycode, true, c.modifiers});
        handler_->input(Key{c.keycode, false, 0});
      }
      break;
    }
    case 4:
      window_->toggle_full_screen();
      break;
    case 5:
      handler_->finish("user_disconnect", true);
      return;
    default:
      break;
  }
}

base::Status open(std::shared_ptr<ViewerHandler> handler, const std::string& device_name,
                  const char* display_name) {
  if (auto still = active(handler->session_id()); !still) {
    return base::fail(still.error());
  }
  auto native = mac::viewer_window::ViewerWindow::create(
      device_name, static_cast<int>(kContentWidth), static_cast<int>(kContentHeight + 0.5),
      display_name);
  if (native == nullptr) {
    return base::fail(base::errors::kUnavailable, "no X display");
  }
  add_controls(*native);
  native->set_status(kReceiving);
  auto window = std::make_unique<Window>(std::move(handler), std::move(native));
  wire_input(*window);
  window->refresh();
  window->focus();
  bool pumping = WINDOW != nullptr;
  WINDOW = std::move(window);  // drops and closes a window still shown
  if (!pumping) {
    schedule_pump();
  }
  return {};
}

void post(const std::string& session_id, std::function<void(Window&)> work) {
  dispatch::main_queue().async([session_id, work = std::move(work)] {
    if (WINDOW != nullptr && WINDOW->handler()->session_id() == session_id) {
      work(*WINDOW);
    }
  });
}

void close(const std::string& session_id) {
  dispatch::main_queue().async([session_id] {
    if (WINDOW != nullptr && WINDOW->handler()->session_id() == session_id) {
      WINDOW.reset();
    }
  });
}

Window* current() {
  return WINDOW.get();
}

void install() {
  set_window_port(std::make_shared<Port>());
  set_window_ops({[](std::shared_ptr<ViewerHandler> handler, std::string name) {
                    return open(std::move(handler), name);
                  },
                  [](const std::string& id) { post(id, [](Window& w) { w.focus(); }); }});
}

}  // namespace quillmere::remote_desktop::viewer::window_macos
