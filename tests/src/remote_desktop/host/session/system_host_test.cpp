// The host as the application builds it (RemoteDesktopHostNative over the system backend) on a
// private X server, with a viewer on a second private-link session over loopback. The consent
// banner is looked at and clicked through another X connection, as the person at the host
// would.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "src/remote_desktop/remote_session.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"
#include "tests/src/remote_desktop/host/banner/banner_on_screen.hpp"

// cairo, pango and fontconfig keep their font and glyph caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcairo\nleak:libpango\nleak:libfontconfig\n";
}

namespace quillmere::remote_desktop {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::Value;

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;
constexpr const char* kHostClass = "RemoteDesktopHostNative";

// The viewer's side of the remote-desktop session: what the host told it, and how it closed.
struct RecordingViewer : RemoteSessionHandler {
  void on_video(EncodedFrame) override {
    note([&] { ++frames; });
  }
  void on_keyframe_request() override {}
  void on_input(InputEvent) override {}
  void on_control(RemoteControl control) override {
    note([&] { controls.push_back(debug_text(control)); });
  }
  void on_displays(std::vector<DisplayInfo>) override {}
  void on_stats(std::uint32_t, std::uint32_t, bool) override {}
  void on_closed(std::string reason) override {
    note([&] { closed = std::move(reason); });
  }

  template <typename F>
  void note(F change) {
    std::lock_guard lock(mutex);
    change();
  }
  std::vector<std::string> seen_controls() {
    std::lock_guard lock(mutex);
    return controls;
  }

  std::mutex mutex;
  int frames = 0;                     // guarded by mutex
  std::vector<std::string> controls;  // guarded by mutex
  std::optional<std::string> closed;  // guarded by mutex
};

// One picture of a window's region as another client reads it from the server.
struct Region {
  int x, y, width, height;
};
using Pixels = std::vector<unsigned long>;

// One server for the process: the application finds the display, the input tap and the
// banner's server through $DISPLAY, each chosen once on first use.
testing_support::Xvfb* shared_server() {
  static testing_support::Xvfb* server = [] {
    auto started = testing_support::Xvfb::start(kScreenWidth, kScreenHeight);
    if (started != nullptr) {
      ::setenv("DISPLAY", started->name().c_str(), 1);
    }
    return started.release();
  }();
  return server;
}

struct HostUnderXvfb : private_link::testing::Sessions {
  void SetUp() override {
    server = shared_server();
    ASSERT_NE(server, nullptr);
    // The screen locks when a session that showed the screen ends; here that leaves a mark.
    lock_mark =
        std::filesystem::temp_directory_path() / ("qm-host-lock-" + std::to_string(::getpid()));
    std::filesystem::remove(lock_mark);
    ::setenv("QM_SCREEN_LOCK_COMMAND", ("/usr/bin/touch " + lock_mark.string()).c_str(), 1);
    person = XOpenDisplay(server->name().c_str());
    ASSERT_NE(person, nullptr);

    ASSERT_TRUE(h.call(kHostClass, "onEvent", {Value(host_events)}));
    for (const char* id : {"host", "viewer"}) {
      create({{"sessionId", id}, {"project", "@remote-desktop"}});
    }
    connect("viewer", "host");  // the viewer offers to receive video
    ok("setSessionAuthenticated", {v("viewer"), v(true)});
  }
  void TearDown() override {
    if (person != nullptr) {
      XCloseDisplay(person);
    }
    std::filesystem::remove(lock_mark);
  }

  // Serves the main queue (the banner lives there) until `holds` or 20 s.
  bool main_queue_until(const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      if (h.pump_main_queue() == 0) {
        std::this_thread::sleep_for(5ms);
      }
    }
    return true;
  }
  // The first host event named `name` after the first `skip` events.
  std::optional<Json> host_event(const std::string& name, const Json& paused = nullptr,
                                 std::size_t skip = 0) {
    std::optional<Json> found;
    main_queue_until([&] {
      auto all = host_events->json_values();
      for (std::size_t i = skip; i < all.size(); ++i) {
        if (all[i]["event"] == name && (paused.is_null() || all[i]["paused"] == paused)) {
          found = all[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Window> banners() { return host::banner::testing::banner_windows(person); }
  Pixels read(Window w, Region r) {
    XImage* image = XGetImage(person, w, r.x, r.y, static_cast<unsigned>(r.width),
                              static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    Pixels out;
    if (image == nullptr) {
      return out;
    }
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        out.push_back(XGetPixel(image, x, y) & 0xffffff);
      }
    }
    XDestroyImage(image);
    return out;
  }
  // The state dot's colour, by the most saturated pixel of its label.
  std::string dot_colour(Window w) {
    const Pixels dot = read(w, {14, 11, 19, 20});
    auto saturation = [](unsigned long p) {
      const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      return std::max({r, g, b}) - std::min({r, g, b});
    };
    if (dot.empty()) {
      return "unreadable";
    }
    const unsigned long p = *std::max_element(
        dot.begin(), dot.end(), [&](auto a, auto b) { return saturation(a) < saturation(b); });
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    if (b > r) {
      return "blue";
    }
    return g > 0x70 ? "orange" : "red";
  }
  Pixels status_text(Window w) { return read(w, {34, 11, 272, 20}); }
  // The texts the banner drew last (main thread).
  std::vector<std::string> drawn() {
    auto shown = host::banner::testing::shown();
    return shown ? shown->panel->drawn_texts() : std::vector<std::string>{};
  }
  // Attaches the host class to "host" and a recording viewer to "viewer", which asks the host
  // to stream with control.
  std::shared_ptr<RecordingViewer> start_streaming() {
    EXPECT_TRUE(h.call(kHostClass, "attach", {Value("host"), Value(0)}));
    auto viewer = std::make_shared<RecordingViewer>();
    auto viewer_session = attach_session("viewer", RemoteRole::Viewer, viewer);
    EXPECT_TRUE(viewer_session) << viewer_session.error().code;
    if (viewer_session) {
      EXPECT_TRUE((*viewer_session)->send_control(Start{false}));
    }
    return viewer;
  }

  testing_support::Xvfb* server = nullptr;
  Display* person = nullptr;
  std::filesystem::path lock_mark;
  std::shared_ptr<framework::testing::RecordingFunction> host_events = h.recording_function();
};

TEST_F(HostUnderXvfb, BannerFollowsTheSessionAndItsDisconnectEndsBothSides) {
  auto viewer = start_streaming();

  // Streaming has begun once "start" is out; the banner went up before it.
  auto start = host_event("start");
  ASSERT_TRUE(start) << Json(host_events->json_values()).dump();
  EXPECT_EQ((*start)["viewOnly"], false);
  EXPECT_EQ((*start)["paused"], false);
  // What the banner's client asked for reaches the server in its own time, so every look
  // from this client waits for what it expects.
  std::vector<Window> windows;
  ASSERT_TRUE(main_queue_until([&] { return (windows = banners()).size() == 1; }));
  const Window banner = windows[0];
  XWindowAttributes a{};
  XGetWindowAttributes(person, banner, &a);
  EXPECT_EQ(a.width, 396);
  EXPECT_EQ(a.height, 42);
  EXPECT_EQ(a.x, (kScreenWidth - 396) / 2);
  EXPECT_EQ(a.y, 10);
  EXPECT_EQ(drawn(), (std::vector<std::string>{"●", "正在被远程控制", "断开"}));
  // The status text as painted: once the red dot shows, the same picture twice in a row.
  Pixels controlled;
  ASSERT_TRUE(main_queue_until([&] {
    if (dot_colour(banner) != "red") {
      return false;
    }
    Pixels now = status_text(banner);
    const bool settled = !now.empty() && now == controlled;
    controlled = std::move(now);
    return settled;
  }));

  // The person at the host moves the mouse: remote input pauses, and the banner says so.
  const std::size_t before_pause = host_events->json_values().size();
  XTestFakeMotionEvent(person, -1, 100, 300, CurrentTime);
  XTestFakeMotionEvent(person, -1, 160, 360, CurrentTime);
  XSync(person, False);
  ASSERT_TRUE(host_event("state", true, before_pause));
  ASSERT_TRUE(
      main_queue_until([&] { return drawn().size() == 3 && drawn()[1] != "正在被远程控制"; }));
  EXPECT_EQ(drawn()[1], "本机操作优先 · 远程输入已暂停");
  EXPECT_TRUE(main_queue_until(
      [&] { return dot_colour(banner) == "orange" && status_text(banner) != controlled; }));

  // Three quiet seconds later remote input resumes and the banner reads as before.
  const std::size_t before_resume = host_events->json_values().size();
  ASSERT_TRUE(host_event("state", false, before_resume));
  ASSERT_TRUE(
      main_queue_until([&] { return drawn().size() == 3 && drawn()[1] == "正在被远程控制"; }));
  EXPECT_TRUE(main_queue_until(
      [&] { return dot_colour(banner) == "red" && status_text(banner) == controlled; }));
  ASSERT_TRUE(main_queue_until([&] {
    auto seen = viewer->seen_controls();
    return std::find(seen.begin(), seen.end(), "Resumed") != seen.end();
  }));
  EXPECT_EQ(viewer->seen_controls(),
            (std::vector<std::string>{"Paused { reason: \"local_input\" }", "Resumed"}));

  // The person presses 断开.
  const std::size_t before_end = host_events->json_values().size();
  host::banner::testing::click_at(person, a.x + 306 + 39, a.y + 5 + 16);
  auto end = host_event("end", nullptr, before_end);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (Json{{"event", "end"}, {"transportId", "host"}, {"reason", "user_disconnect"}}));
  auto host_closed = wait_event("host", "closed");
  ASSERT_TRUE(host_closed);
  EXPECT_EQ((*host_closed)["code"], "user_disconnect");
  // The host closes its session without a message first, so the viewer learns only that the
  // peer closed the channel.
  auto viewer_closed = wait_event("viewer", "closed");
  ASSERT_TRUE(viewer_closed);
  EXPECT_EQ((*viewer_closed)["code"], "channel_closed");
  ASSERT_TRUE(main_queue_until([&] { return banners().empty(); }));
  EXPECT_TRUE(std::filesystem::exists(lock_mark)) << "frames had flowed, so the screen locks";
  {
    std::lock_guard lock(viewer->mutex);
    EXPECT_GT(viewer->frames, 0);
    EXPECT_EQ(viewer->closed, "channel_closed");
  }
}

TEST_F(HostUnderXvfb, ABannerThatCannotShowEndsTheSessionBeforeAnyFrame) {
  // The main queue is not served while the host sets up, as when the main thread hangs: the
  // banner cannot come up within its 3 s, and the host must not stream without it.
  auto viewer = start_streaming();
  ASSERT_TRUE(host_events->wait_for(1, 20s));
  EXPECT_EQ(host_events->json_values()[0],
            (Json{{"event", "end"}, {"transportId", "host"}, {"reason", "banner_unavailable"}}));
  auto host_closed = wait_event("host", "closed");
  ASSERT_TRUE(host_closed);
  EXPECT_EQ((*host_closed)["code"], "banner_unavailable");

  // The late banner job then finds nobody waiting and leaves no window behind.
  EXPECT_TRUE(main_queue_until([&] { return h.pump_main_queue() == 0 && banners().empty(); }));
  std::lock_guard lock(viewer->mutex);
  EXPECT_EQ(viewer->frames, 0);
  EXPECT_FALSE(std::filesystem::exists(lock_mark)) << "no frame flowed, so nothing to lock";
}

}  // namespace
}  // namespace quillmere::remote_desktop
