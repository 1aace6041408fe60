#include "src/remote_desktop/viewer/fake_viewer/viewer_fake.hpp"

#include <functional>
#include <map>

#include "src/remote_desktop/viewer/fake_viewer/errors.hpp"
#include "src/remote_desktop/viewer/fake_viewer/loopback.hpp"
#include "src/remote_desktop/viewer/handler/viewer_handler.hpp"

namespace quillmere::remote_desktop::viewer::fake_viewer {
namespace {

EncodedFrame picture(base::Bytes data, bool keyframe) {
  return EncodedFrame{std::move(data), 1, 1280, 720, keyframe};
}

std::string text_arg(const std::vector<base::Json>& args, const char* fallback) {
  if (!args.empty() && args[0].is_string()) {
    return args[0].get<std::string>();
  }
  return fallback;
}

base::Json snapshot() {
  std::lock_guard lock(LOG().mutex);
  const auto& log = LOG().log;
  return {{"releases", log.releases}, {"inputs", log.inputs},
          {"frames", log.frames},     {"keyframesRequested", log.keyframes_requested},
          {"displays", log.displays}, {"controls", log.controls},
          {"closed", log.closed}};
}

using Action =
    std::function<base::Result<base::Json>(ViewerHandler&, const std::vector<base::Json>&)>;

Action plain(std::function<void(ViewerHandler&)> run) {
  return [run = std::move(run)](ViewerHandler& h, const std::vector<base::Json>&) {
    run(h);
    return base::Result<base::Json>(nullptr);
  };
}

const std::map<std::string, Action, std::less<>>& actions() {
  static const auto& table = *new std::map<std::string, Action, std::less<>>{
      {"frame", plain([](ViewerHandler& h) {
         h.on_video(picture({0, 0, 1, 0x65, 2}, true));
       })},
      {"delta", plain([](ViewerHandler& h) {
         h.on_video(picture({0, 0, 1, 0x41, 2}, false));
       })},
      {"badFrame", plain([](ViewerHandler& h) { h.on_video(picture({}, false)); })},
      {"displays", plain([](ViewerHandler& h) {
         h.on_displays({DisplayInfo{42, "内建显示器", 2560, 1600, 2.0f, true}});
       })},
      {"stats", plain([](ViewerHandler& h) { h.on_stats(12, 3800, true); })},
      {"pause", plain([](ViewerHandler& h) { h.on_control(Paused{"local_activity"}); })},
      {"resume", plain([](ViewerHandler& h) { h.on_control(Resumed{}); })},
      {"hostEnd",
       [](ViewerHandler& h, const std::vector<base::Json>& args) {
         h.on_control(End{text_arg(args, "user_disconnect")});
         return base::Result<base::Json>(nullptr);
       }},
      {"focus", plain([](ViewerHandler& h) { h.focus_changed(true); })},
      {"blur", plain([](ViewerHandler& h) { h.focus_changed(false); })},
      {"key", plain([](ViewerHandler& h) {
         h.input(Key{8, true, 0x100000});
       })},
      {"select", plain([](ViewerHandler& h) { h.select_display(42); })},
      {"viewOnly",
       [](ViewerHandler& h, const std::vector<base::Json>&) -> base::Result<base::Json> {
         if (auto set = h.set_view_only(true); !set) {
           return base::fail(set.error());
         }
         return nullptr;
       }},
      {"close", plain([](ViewerHandler& h) { h.finish("window_closed", true); })},
      {"disconnect", plain([](ViewerHandler& h) { h.finish("user_disconnect", true); })},
      {"offline",
       [](ViewerHandler& h, const std::vector<base::Json>& args) {
         h.finish(text_arg(args, "network_unreachable"), false);
         return base::Result<base::Json>(nullptr);
       }},
  };
  return table;
}

}  // namespace

void RemoteDesktopViewer::install() {
  if (auto previous = take_active()) {
    previous->finish("user_disconnect", true);
  }
  std::lock_guard lock(LOG().mutex);
  LOG().log = Log{};
}

base::Result<base::Json> RemoteDesktopViewer::call(std::string_view method,
                                                   const std::vector<base::Json>& args) {
  if (method == "snapshot") {
    return snapshot();
  }
  if (method == "useTransport") {
    std::lock_guard lock(LOG().mutex);
    LOG().log.use_transport = true;
    return nullptr;
  }
  std::shared_ptr<ViewerHandler> handler;
  {
    std::lock_guard lock(ACTIVE().mutex);
    handler = ACTIVE().handler;
  }
  if (handler == nullptr) {
    return base::fail(errors::kWindowClosed, "no active viewer");
  }
  // No lock of ours is held here: the handler calls back into the loopback.
  auto it = actions().find(method);
  if (it == actions().end()) {
    return base::fail(errors::kUnknownFakeAction, std::string(method));
  }
  return it->second(*handler, args);
}

}  // namespace quillmere::remote_desktop::viewer::fake_viewer
