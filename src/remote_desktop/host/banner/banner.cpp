#include "src/remote_desktop/host/banner/banner.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/queue.hpp"
#include "src/remote_desktop/host/banner/errors.hpp"
#include "src/remote_desktop/host/permissions/permissions.hpp"

namespace quillmere::remote_desktop::host::banner {
namespace {

namespace mp = mac::panel;

constexpr auto kShowTimeout = std::chrono::seconds(3);
constexpr const char* kDisconnectTitle = "断开";

std::mutex display_mutex;
std::optional<std::string> display_name_setting;  // guarded by display_mutex

std::string panel_display() {
  std::lock_guard lock(display_mutex);
  if (display_name_setting) {
    return *display_name_setting;
  }
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

// One banner on screen; dropping it closes the window.
struct BannerPanel {
  std::unique_ptr<mp::Panel> panel;
  int status_label = -1;
  int dot_label = -1;
  std::shared_ptr<Target> target;
  std::uint64_t generation = 0;

  void update(bool view_only, bool paused) {
    const auto look = state_look(view_only, paused);
    panel->set_label_colour(dot_label, look.dot);
    panel->set_label_text(status_label, look.text);
  }
};

// The banner now up. Main thread only, so no lock.
std::optional<BannerPanel>& current() {
  thread_local std::optional<BannerPanel> panel;
  return panel;
}

std::optional<BannerPanel> make_panel(std::uint64_t generation, std::uint32_t display,
                                      std::function<void()> on_disconnect) {
  const auto screen = permissions::screen(display);
  if (!screen) {
    return std::nullopt;
  }
  const auto& visible = screen->visible_frame;
  const mp::Rect frame{visible.x + (visible.width - kWidth) / 2, visible.y + kTopMargin, kWidth,
                       kHeight};
  auto panel = mp::Panel::create(panel_display(), frame, kTitle);
  if (panel == nullptr) {
    return std::nullopt;
  }
  BannerPanel out;
  out.generation = generation;
  // Frames below are from the top-left corner; the rows are symmetric in the 42-point height.
  out.dot_label = panel->add_label("●", {14, 11, 19, 20});
  out.status_label = panel->add_label("", {34, 11, 272, 20});
  panel->set_layer_style({{0.063, 0.071, 0.086, 0.94}, 21, 1, {1, 1, 1, 0.28}});
  panel->set_label_colour(out.status_label, {1, 1, 1, 1});
  panel->set_label_font(out.status_label, true, 14);
  out.target = std::make_shared<Target>(Target{std::move(on_disconnect), visible.x, frame.y,
                                               visible.x + std::max(visible.width - kWidth, 0.0)});
  std::weak_ptr<Target> target = out.target;
  panel->add_button(kDisconnectTitle, {306, 5, 78, 32}, [target] {
    if (auto t = target.lock(); t && t->on_disconnect) {
      t->on_disconnect();
    }
  });
  mp::Panel* raw = panel.get();
  panel->set_move_delegate([target, raw](mp::Rect moved) {
    if (auto t = target.lock()) {
      if (auto fixed = t->constrain(moved)) {
        raw->set_origin(fixed->x, fixed->y);
      }
    }
  });
  out.panel = std::move(panel);
  return out;
}

// The rendezvous between show and its main-queue job.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;    // guarded by mutex
  bool job_done = false;     // guarded by mutex
  bool caller_gone = false;  // guarded by mutex
};

void show_on_main(const std::shared_ptr<Rendezvous>& meeting, std::uint64_t generation,
                  std::uint32_t display, bool view_only, std::function<void()> on_disconnect) {
  auto& held = current();
  if (held && held->generation > generation) {
    return;  // a newer session owns the screen
  }
  auto fresh = make_panel(generation, display, std::move(on_disconnect));
  if (!fresh) {
    return;
  }
  fresh->update(view_only, false);
  fresh->panel->order_front();
  std::lock_guard lock(meeting->mutex);
  if (meeting->caller_gone) {
    return;  // dropping `fresh` closes it again
  }
  meeting->signalled = true;
  held = std::move(fresh);
}

}  // namespace

StateLook state_look(bool view_only, bool paused) {
  if (view_only) {
    return {"正在被远程查看", {0.0, 0.478, 1.0, 1}};
  }
  if (paused) {
    return {"本机操作优先 · 远程输入已暂停", {1.0, 0.584, 0.0, 1}};
  }
  return {"正在被远程控制", {1.0, 0.231, 0.188, 1}};
}

std::optional<mp::Rect> Target::constrain(const mp::Rect& frame) const {
  const double x = std::clamp(frame.x, min_x, std::max(min_x, max_x));
  if (x == frame.x && frame.y == y) {
    return std::nullopt;
  }
  return mp::Rect{x, y, frame.width, frame.height};
}

base::Status show(std::uint64_t generation, std::uint32_t display, bool view_only,
                  std::function<void()> on_disconnect) {
  // Waiting here on the main thread would block the very job it waits for.
  if (dispatch::is_main_thread()) {
    return base::fail(errors::kBannerUnavailable, "show called on the main thread");
  }
  auto meeting = std::make_shared<Rendezvous>();
  dispatch::main_queue().async(
      [meeting, generation, display, view_only, on_disconnect = std::move(on_disconnect)] {
        show_on_main(meeting, generation, display, view_only, on_disconnect);
        std::lock_guard lock(meeting->mutex);
        meeting->job_done = true;
        meeting->changed.notify_all();
      });
  std::unique_lock lock(meeting->mutex);
  meeting->changed.wait_for(lock, kShowTimeout, [&] { return meeting->job_done; });
  if (!meeting->signalled) {
    meeting->caller_gone = true;
    return base::fail(errors::kBannerUnavailable, "the banner could not be shown");
  }
  return {};
}

void update(std::uint64_t generation, bool view_only, bool paused) {
  dispatch::main_queue().async([generation, view_only, paused] {
    if (auto& held = current(); held && held->generation == generation) {
      held->update(view_only, paused);
    }
  });
}

void hide(std::uint64_t generation) {
  dispatch::main_queue().async([generation] {
    if (auto& held = current(); held && held->generation == generation) {
      held.reset();
    }
  });
}

void set_display_name(std::string display_name) {
  std::lock_guard lock(display_mutex);
  display_name_setting = std::move(display_name);
}

namespace testing {
std::optional<Shown> shown() {
  const auto& held = current();
  if (!held) {
    return std::nullopt;
  }
  return Shown{held->generation, held->panel.get()};
}
}  // namespace testing

}  // namespace quillmere::remote_desktop::host::banner
