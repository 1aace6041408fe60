#include "src/remote_desktop/host/session/controller.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/dispatch/queue.hpp"
#include "src/events.hpp"
#include "src/remote_desktop/host/session/errors.hpp"

namespace quillmere::remote_desktop::host::session {
namespace {

// Process-wide, so a generation never repeats across controllers.
std::atomic<std::uint64_t> NEXT{1};

bool holds_input(const input::Input& held) {
  return held.left.down || held.right.down || held.middle.down || !held.held_keys.empty() ||
         held.flags != 0;
}

std::uint32_t clamp_rate(std::uint64_t rate) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rate, kMinBitRate, kMaxBitRate));
}

}  // namespace

RemoteHostController::RemoteHostController(std::string transport_id, HostOptions options,
                                           std::shared_ptr<HostSystem> system)
    : transport_id_(std::move(transport_id)),
      options_(options),
      system_(std::move(system)),
      created_(Clock::now()) {
  state_.last_activity = state_.last_peer = state_.last_local = created_;
  state_.idle_timeout = options_.idle_timeout;
}

std::shared_ptr<RemoteHostController> RemoteHostController::create(
    std::string transport_id, HostOptions options, std::shared_ptr<HostSystem> system) {
  return std::shared_ptr<RemoteHostController>(
      new RemoteHostController(std::move(transport_id), options, std::move(system)));
}

base::Result<std::shared_ptr<RemoteHostController>> RemoteHostController::attach_session(
    std::string transport_id, HostOptions options, std::shared_ptr<HostSystem> system,
    const AttachFn& attach) {
  auto controller = create(std::move(transport_id), options, std::move(system));
  auto session = attach(controller->transport_id_, controller);
  if (!session) {
    return tl::unexpected(session.error());
  }
  controller->bind(std::move(*session));
  return controller;
}

RemoteHostController::~RemoteHostController() {
  // Let a streaming loop still waiting on our mailbox and a running monitor finish.
  if (state_.mailbox) {
    state_.mailbox->close();
  }
  if (state_.monitor) {
    state_.monitor->store(false, std::memory_order_release);
  }
}

void RemoteHostController::bind(std::shared_ptr<RemoteSession> session) {
  {
    std::lock_guard lock(session_mutex_);
    if (session_) {
      return;
    }
    session_ = std::move(session);
  }
  std::thread([weak = weak_from_this()] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto self = weak.lock();
      if (!self || !self->tick(Clock::now())) {
        return;
      }
    }
  }).detach();
}

std::shared_ptr<RemoteSession> RemoteHostController::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

bool RemoteHostController::closed() const {
  std::lock_guard lock(mutex_);
  return state_.ended;
}

std::uint32_t RemoteHostController::bitrate() const {
  std::lock_guard lock(mutex_);
  return state_.bitrate;
}

std::uint64_t RemoteHostController::generation() const {
  std::lock_guard lock(mutex_);
  return state_.generation;
}

bool RemoteHostController::current_locked(std::uint64_t generation) const {
  return !state_.ended && state_.generation == generation;
}

template <class Step>
RemoteHostController::Current RemoteHostController::with_current(
    const std::weak_ptr<RemoteHostController>& weak, std::uint64_t generation, Step&& step) {
  Current outcome{weak.lock()};
  if (!outcome.self) {
    return outcome;
  }
  std::lock_guard lock(outcome.self->mutex_);
  if (outcome.self->current_locked(generation)) {
    step(*outcome.self);
    outcome.ran = true;
  }
  return outcome;
}

std::unique_ptr<CaptureControl> RemoteHostController::take_capture_locked() {
  if (state_.mailbox) {
    state_.mailbox->close();
  }
  state_.mailbox.reset();
  return std::move(state_.capture);
}

void RemoteHostController::report_locked(const char* name) {
  emit(base::Json{{"event", name},
                  {"transportId", transport_id_},
                  {"displayId", state_.display},
                  {"viewOnly", state_.view_only},
                  {"relayed", state_.relayed},
                  {"paused", state_.paused}});
  system_->update_banner(state_.generation, state_.view_only, state_.paused);
}

void RemoteHostController::emit(base::Json event) const {
  if (options_.emit) {
    options_.emit(std::move(event));
  } else {
    Events::try_send(remote_desktop::host::EVENTS, std::move(event));
  }
}

void RemoteHostController::send_or_end(RemoteControl control) {
  auto bound = session();
  if (!bound) {
    return;
  }
  if (!bound->send_control(std::move(control))) {
    close_if(std::nullopt, "peer_lost");
  }
}

void RemoteHostController::close_if(std::optional<std::uint64_t> generation,
                                    const std::string& reason) {
  std::unique_ptr<CaptureControl> capture;
  bool streamed = false;
  std::uint64_t opened = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_.ended) {
      return;
    }
    if (generation && *generation != state_.generation) {
      return;
    }
    state_.ended = true;
    system_->release(state_.input);
    if (auto monitor = std::move(state_.monitor)) {
      monitor->store(false, std::memory_order_release);
    }
    capture = take_capture_locked();
    streamed = state_.streamed;
    opened = state_.generation;
  }
  if (opened != 0) {
    system_->hide_banner(opened);
  }
  capture.reset();
  emit(base::Json{{"event", "end"}, {"transportId", transport_id_}, {"reason", reason}});
  if (streamed && options_.lock_on_end) {
    system_->lock_screen();
  }
  if (auto bound = session()) {
    bound->close(reason);
  }
}

bool RemoteHostController::tick(Clock::time_point now) {
  std::unique_lock lock(mutex_);
  if (state_.ended) {
    return false;
  }
  if (now - state_.last_activity >= state_.idle_timeout) {
    lock.unlock();
    close_if(std::nullopt, "idle_timeout");
    return false;
  }
  if (holds_input(state_.input) && now - state_.last_peer >= kHeldInputTimeout) {
    system_->release(state_.input);
    return true;
  }
  if (state_.paused && now - state_.last_local >= kResumeAfter) {
    state_.paused = false;
    if (state_.streamed) {
      report_locked("state");
    }
    lock.unlock();
    send_or_end(Resumed{});
  }
  return true;
}

void RemoteHostController::on_local_input() {
  {
    std::lock_guard lock(mutex_);
    if (state_.ended) {
      return;
    }
    state_.last_local = Clock::now();
    if (state_.view_only || state_.paused) {
      return;
    }
    state_.paused = true;
    system_->release(state_.input);
    if (state_.streamed) {
      report_locked("state");
    }
  }
  send_or_end(Paused{"local_input"});
}

void RemoteHostController::on_keyframe_request() {
  std::unique_lock lock(mutex_);
  if (!state_.capture || state_.capture->request_keyframe()) {
    return;
  }
  lock.unlock();
  close_if(std::nullopt, "error");
}

void RemoteHostController::on_input(InputEvent event) {
  std::lock_guard lock(mutex_);
  if (state_.ended) {
    return;
  }
  if (std::holds_alternative<ReleaseAll>(event)) {
    system_->release(state_.input);
    return;
  }
  if (!state_.capture || !state_.streamed || state_.view_only || state_.paused) {
    return;
  }
  auto now = Clock::now();
  if (!system_->inject(state_.input, state_.display, event, now)) {
    return;
  }
  state_.last_activity = state_.last_peer = now;
}

void RemoteHostController::on_control(RemoteControl control) {
  {
    std::lock_guard lock(mutex_);
    if (state_.ended) {
      return;
    }
    state_.last_activity = state_.last_peer = Clock::now();
  }
  if (auto* start_msg = std::get_if<Start>(&control)) {
    if (auto started = start(start_msg->view_only); !started) {
      close_if(std::nullopt, started.error().code);
    }
  } else if (std::holds_alternative<ListDisplays>(control)) {
    if (auto bound = session()) {
      dispatch::main_queue().async(
          [system = system_, bound] { (void)bound->send_displays(system->list_displays()); });
    }
  } else if (auto* select = std::get_if<SelectDisplay>(&control)) {
    (void)select_display(select->id);
  } else if (auto* mode = std::get_if<SetViewOnly>(&control)) {
    set_view_only(mode->view_only);
  } else if (std::holds_alternative<End>(control)) {
    close_if(std::nullopt, "user_disconnect");
  }
}

void RemoteHostController::set_view_only(bool view_only) {
  std::uint32_t display = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_.ended || !state_.streamed || view_only == state_.view_only) {
      return;
    }
    if (view_only || state_.monitor) {
      system_->release(state_.input);
      state_.view_only = view_only;
      report_locked("state");
      return;
    }
    display = state_.display;
  }
  // Control was never set up (the session opened view-only): open again with a monitor.
  (void)open(display, false, false);
}

void RemoteHostController::on_stats(std::uint32_t rtt_ms, std::uint32_t bitrate_kbps,
                                    bool relayed) {
  std::lock_guard lock(mutex_);
  if (state_.ended) {
    return;
  }
  state_.last_peer = Clock::now();
  if (bitrate_kbps != 0) {
    std::uint64_t factor = rtt_ms > 250 ? 650 : (rtt_ms > 120 || relayed) ? 800 : 950;
    std::uint64_t product = std::min<std::uint64_t>(std::uint64_t{bitrate_kbps} * factor,
                                                    std::numeric_limits<std::uint32_t>::max());
    std::uint32_t target = clamp_rate(product);
    std::uint32_t current = state_.bitrate;
    std::uint32_t delta = target > current ? target - current : current - target;
    if (delta >= current / 20) {
      std::uint32_t next = clamp_rate((std::uint64_t{target} + 3ull * current) / 4);
      if (next != current) {
        state_.bitrate = next;
        if (state_.capture) {
          (void)state_.capture->rate(next);
        }
      }
    }
  }
  if (relayed != state_.relayed) {
    state_.relayed = relayed;
    if (state_.streamed) {
      report_locked("state");
    }
  }
}

void RemoteHostController::on_closed(std::string reason) {
  close_if(std::nullopt, reason == "auth_revoked" ? "auth_revoked" : "peer_lost");
}

base::Status RemoteHostController::start(bool view_only) {
  std::optional<std::uint32_t> display = options_.display;
  if (!display) {
    for (const auto& info : system_->list_displays()) {
      if (info.primary) {
        display = info.id;
        break;
      }
    }
  }
  if (!display) {
    return base::fail(errors::kDisplayNotFound);
  }
  return open(*display, view_only, true);
}

base::Status RemoteHostController::select_display(std::uint32_t id) {
  bool view_only = true;
  {
    std::lock_guard lock(mutex_);
    view_only = state_.view_only;
  }
  return open(id, view_only, false);
}

base::Status RemoteHostController::open(std::uint32_t display, bool view_only, bool first) {
  // Every check comes before any change, so a refused open leaves the running one alone.
  if (auto allowed = system_->check_open(display, view_only); !allowed) {
    return allowed;
  }
  std::unique_ptr<CaptureControl> old;
  std::uint64_t previous = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_.ended || state_.started == first) {
      return base::fail(errors::kInvalidSessionState);
    }
    state_.started = true;
    system_->release(state_.input);
    state_.view_only = view_only;
    state_.display = display;
    previous = state_.generation;
    generation = NEXT.fetch_add(1);
    state_.generation = generation;
    old = take_capture_locked();
  }
  old.reset();
  if (previous != 0) {
    system_->hide_banner(previous);
  }
  std::thread([weak = weak_from_this(), generation, display, view_only] {
    auto outcome = setup(weak, generation, display, view_only);
    if (outcome) {
      return;
    }
    if (auto self = weak.lock()) {
      self->close_if(generation, outcome.error().code);
    }
  }).detach();
  return {};
}

base::Status RemoteHostController::setup(std::weak_ptr<RemoteHostController> weak,
                                         std::uint64_t generation, std::uint32_t display,
                                         bool view_only) {
  std::shared_ptr<HostSystem> system;
  Clock::time_point origin;
  bool need_monitor = false;
  if (!with_current(weak, generation, [&](RemoteHostController& self) {
        system = self.system_;
        origin = self.created_;
        need_monitor = !view_only && !self.state_.monitor;
      })) {
    return {};
  }

  if (need_monitor) {
    auto monitor = system->start_monitor(
        [weak] {
          if (auto alive = weak.lock()) {
            alive->on_local_input();
          }
        },
        [weak] {
          if (auto alive = weak.lock()) {
            alive->close_if(std::nullopt, "auth_revoked");
          }
        });
    if (!monitor) {
      return tl::unexpected(monitor.error());
    }
    const bool kept = bool(with_current(weak, generation, [&](RemoteHostController& self) {
      if (self.state_.monitor) {
        self.state_.monitor->store(false, std::memory_order_release);
      }
      self.state_.monitor = *monitor;
    }));
    if (!kept) {
      (*monitor)->store(false, std::memory_order_release);
      return {};
    }
  }

  auto on_disconnect = [weak, generation] {
    if (auto alive = weak.lock()) {
      alive->close_if(generation, "user_disconnect");
    }
  };
  if (auto shown = system->show_banner(generation, display, view_only, on_disconnect); !shown) {
    return shown;
  }
  if (!with_current(weak, generation, [](RemoteHostController&) {})) {
    system->hide_banner(generation);
    return {};
  }

  auto mailbox = std::make_shared<FrameMailbox>();
  auto still_current = [weak, generation] {
    return bool(with_current(weak, generation, [](RemoteHostController&) {}));
  };
  auto capture = system->start_capture(
      display, origin, [mailbox](FrameOrError item) { mailbox->push(std::move(item)); },
      still_current);
  if (!capture) {
    return tl::unexpected(capture.error());
  }
  return stream(weak, generation, std::move(mailbox), std::move(*capture));
}

base::Status RemoteHostController::stream(const std::weak_ptr<RemoteHostController>& weak,
                                          std::uint64_t generation,
                                          std::shared_ptr<FrameMailbox> mailbox,
                                          std::unique_ptr<CaptureControl> capture) {
  {
    // Declared first so that a capture replaced here goes before the controller is let go.
    Current installed;
    std::unique_ptr<CaptureControl> old;
    base::Status rated;
    installed = with_current(weak, generation, [&](RemoteHostController& self) {
      rated = capture->rate(self.state_.bitrate);
      if (!rated) {
        return;
      }
      old = self.take_capture_locked();
      self.state_.mailbox = mailbox;
      self.state_.capture = std::move(capture);
      self.report_locked(self.state_.streamed ? "state" : "start");
      self.state_.streamed = true;
    });
    if (!installed) {
      if (installed.self) {
        installed.self->system_->hide_banner(generation);
      }
      return {};
    }
    if (!rated) {
      return rated;
    }
  }
  for (;;) {
    auto item = mailbox->take();
    bool refused = false;
    auto live = with_current(weak, generation, [&](RemoteHostController& self) {
      refused = item.kind == FrameMailbox::Item::Kind::keyframe_needed && self.state_.capture &&
                !self.state_.capture->request_keyframe();
    });
    if (!live) {
      return {};
    }
    switch (item.kind) {
      case FrameMailbox::Item::Kind::error:
        return base::fail(base::Error{item.error});
      case FrameMailbox::Item::Kind::closed:
        return {};
      case FrameMailbox::Item::Kind::keyframe_needed:
        if (refused) {
          return base::fail(errors::kError);
        }
        break;
      case FrameMailbox::Item::Kind::frame: {
        auto bound = live.self->session();
        if (!bound) {
          return base::fail(errors::kChannelClosed);
        }
        if (!bound->send_video(std::move(item.frame))) {
          return base::fail(errors::kPeerLost);
        }
        break;
      }
    }
  }
}

}  // namespace quillmere::remote_desktop::host::session
