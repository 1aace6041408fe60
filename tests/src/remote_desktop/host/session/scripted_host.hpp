#pragma once
// Scripted stand-ins for the session and the machine around a host controller, recording what
// the controller does and letting a test wait for it without sleeping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/remote_desktop/host/session/host_system.hpp"

namespace quillmere::remote_desktop::host::session::testing {

inline constexpr auto kWait = std::chrono::seconds(15);

// A mutex and condition variable shared by everything a test watches.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, pred);
  }
  template <typename Fn>
  void update(Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }
};

class ScriptedSession final : public RemoteSession {
 public:
  explicit ScriptedSession(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

  base::Status send_video(EncodedFrame frame) override {
    base::Status result;
    watch_->update([&] {
      if (!video_error.empty()) {
        result = base::fail(base::Error{video_error});
        return;
      }
      video.push_back(std::move(frame));
    });
    return result;
  }
  base::Status send_input(InputEvent) override { return {}; }
  base::Status send_control(RemoteControl control) override {
    watch_->update([&] { controls.push_back(std::move(control)); });
    return {};
  }
  void close(std::string reason) override {
    watch_->update([&] { closes.push_back(std::move(reason)); });
  }
  base::Status request_keyframe() override { return {}; }
  base::Status send_displays(std::vector<DisplayInfo> list) override {
    watch_->update([&] { displays.push_back(std::move(list)); });
    return {};
  }

  // Guarded by the watch's mutex.
  std::string video_error;
  std::vector<EncodedFrame> video;
  std::vector<RemoteControl> controls;
  std::vector<std::string> closes;
  std::vector<std::vector<DisplayInfo>> displays;

 private:
  // Shared: detached controller threads may still report after the test has gone.
  std::shared_ptr<Watch> watch_;
};

// One started capture as the test sees it; the capture object itself belongs to the controller.
struct CaptureRecord {
  std::uint32_t display = 0;
  FrameSink sink;
  std::function<bool()> still_current;
  std::vector<std::uint32_t> rates;
  int keyframe_requests = 0;
  bool stopped = false;
  std::string keyframe_error;
};

struct BannerRecord {
  std::uint64_t generation = 0;
  std::uint32_t display = 0;
  bool view_only = false;
  std::function<void()> on_disconnect;
  bool hidden = false;
  std::vector<std::pair<bool, bool>> updates;  // view_only, paused
};

struct MonitorRecord {
  HostSystem::Running running;
  std::function<void()> on_local_input;
  std::function<void()> on_tap_lost;
};

class ScriptedHost final : public HostSystem {
 public:
  explicit ScriptedHost(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

  std::vector<DisplayInfo> list_displays() override {
    std::lock_guard lock(watch_->mutex);
    return displays;
  }
  base::Status check_open(std::uint32_t display, bool view_only) override {
    std::lock_guard lock(watch_->mutex);
    if (auto it = open_errors.find(display); it != open_errors.end()) {
      return base::fail(base::Error{it->second});
    }
    if (!view_only && !accessibility)
      return base::fail(base::Error{"accessibility_denied"});
    return {};
  }
  base::Result<std::unique_ptr<CaptureControl>> start_capture(
      std::uint32_t display, Clock::time_point, FrameSink sink,
      std::function<bool()> still_current) override;
  base::Result<Running> start_monitor(std::function<void()> on_local_input,
                                      std::function<void()> on_tap_lost) override {
    auto running = std::make_shared<std::atomic<bool>>(true);
    watch_->update([&] {
      monitors.push_back({running, std::move(on_local_input), std::move(on_tap_lost)});
    });
    return running;
  }
  base::Status show_banner(std::uint64_t generation, std::uint32_t display, bool view_only,
                           std::function<void()> on_disconnect) override {
    base::Status result;
    watch_->update([&] {
      if (!banner_error.empty()) {
        result = base::fail(base::Error{banner_error});
        return;
      }
      banners.push_back({generation, display, view_only, std::move(on_disconnect), false, {}});
    });
    return result;
  }
  void update_banner(std::uint64_t generation, bool view_only, bool paused) override {
    watch_->update([&] {
      for (auto& banner : banners) {
        if (banner.generation == generation)
          banner.updates.emplace_back(view_only, paused);
      }
    });
  }
  void hide_banner(std::uint64_t generation) override {
    watch_->update([&] {
      for (auto& banner : banners) {
        if (banner.generation == generation)
          banner.hidden = true;
      }
    });
  }
  base::Status inject(input::Input& held, std::uint32_t display, const InputEvent& event,
                      Clock::time_point) override {
    base::Status result;
    watch_->update([&] {
      if (const auto* text = std::get_if<Text>(&event); text && text->text.size() > 64) {
        result = base::fail(base::Error{"text_too_long"});
        return;
      }
      if (const auto* button = std::get_if<Button>(&event))
        held.left.down = button->down;
      injected.emplace_back(display, event);
    });
    return result;
  }
  void release(input::Input& held) override {
    bool had = held.left.down || held.right.down || held.middle.down || !held.held_keys.empty() ||
               held.flags != 0;
    held = input::Input{};
    if (had)
      watch_->update([&] { ++releases; });
  }
  void lock_screen() override {
    watch_->update([&] { ++locks; });
  }

  // Guarded by the watch's mutex.
  std::vector<DisplayInfo> displays{{1, "one", 640, 480, 1, true}, {2, "two", 320, 240, 1, false}};
  std::map<std::uint32_t, std::string> open_errors;
  bool accessibility = true;
  std::string banner_error;
  std::vector<std::shared_ptr<CaptureRecord>> captures;
  std::vector<MonitorRecord> monitors;
  std::vector<BannerRecord> banners;
  std::vector<std::pair<std::uint32_t, InputEvent>> injected;
  int releases = 0;
  int locks = 0;

 private:
  // Shared: detached controller threads may still report after the test has gone.
  std::shared_ptr<Watch> watch_;
};

class ScriptedCapture final : public CaptureControl {
 public:
  ScriptedCapture(std::shared_ptr<Watch> watch, std::shared_ptr<CaptureRecord> record)
      : watch_(std::move(watch)), record_(std::move(record)) {}
  ~ScriptedCapture() override {
    watch_->update([&] { record_->stopped = true; });
  }
  base::Status rate(std::uint32_t bits_per_second) override {
    watch_->update([&] { record_->rates.push_back(bits_per_second); });
    return {};
  }
  base::Status request_keyframe() override {
    base::Status result;
    watch_->update([&] {
      ++record_->keyframe_requests;
      if (!record_->keyframe_error.empty())
        result = base::fail(base::Error{record_->keyframe_error});
    });
    return result;
  }

 private:
  // Shared: detached controller threads may still report after the test has gone.
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<CaptureRecord> record_;
};

inline base::Result<std::unique_ptr<CaptureControl>> ScriptedHost::start_capture(
    std::uint32_t display, Clock::time_point, FrameSink sink, std::function<bool()> still_current) {
  auto record = std::make_shared<CaptureRecord>();
  record->display = display;
  record->sink = std::move(sink);
  record->still_current = std::move(still_current);
  watch_->update([&] { captures.push_back(record); });
  return std::make_unique<ScriptedCapture>(watch_, record);
}

}  // namespace quillmere::remote_desktop::host::session::testing
