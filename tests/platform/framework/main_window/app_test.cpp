// The main window through the application: bundles build it with framework.window and then
// inspect, act on, capture and record it through UiControlNative, off-screen and on a private
// X server, where another X client finds, clicks and closes it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/json.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"
#include "tests/src/control/temp_home.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png_reader.hpp"
#include "tests/support/run_command.hpp"

// Last: Xlib's macros (None, Status, True) would break the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace {

using base::Json;
using namespace std::chrono_literals;

const std::string kData = std::string(QM_TEST_DATA_DIR) + "/main_window/";

// Runs the application on a bundle; DISPLAY as given (none: unset).
std::unique_ptr<testing_support::ChildProcess> run_app(const std::vector<std::string>& args,
                                                       const std::optional<std::string>& display) {
  ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
  if (display) {
    ::setenv("DISPLAY", display->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  std::vector<std::string> argv{QM_APP};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<testing_support::ChildProcess>(argv);
}

// The bundle's {step, data} lines until `last`, by step.
std::map<std::string, Json> steps_until(testing_support::ChildProcess& app,
                                        const std::string& last) {
  std::map<std::string, Json> steps;
  while (auto line = app.read_line(60s)) {
    const Json j = Json::parse(*line, nullptr, false);
    if (!j.is_object() || !j.contains("step")) {
      continue;
    }
    steps[j["step"].get<std::string>()] = j["data"];
    if (j["step"] == last) {
      break;
    }
  }
  return steps;
}

const Json* node(const Json& tree, const std::string& identifier) {
  for (const auto& n : tree["nodes"]) {
    if (n["identifier"] == identifier) {
      return &n;
    }
  }
  return nullptr;
}

std::vector<std::string> identifiers(const Json& tree) {
  std::vector<std::string> out;
  for (const auto& n : tree["nodes"]) {
    out.push_back(n["identifier"].get<std::string>());
  }
  return out;
}

std::optional<testing_support::DecodedPng> read_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  return testing_support::decode_png(bytes.data(), bytes.size());
}

std::uint32_t rgb(const testing_support::DecodedPng& png, int x, int y) {
  const auto p = png.at(x, y);
  return static_cast<std::uint32_t>((p[0] << 16) | (p[1] << 8) | p[2]);
}

std::string command_output(const std::string& command) {
  return testing_support::run_command(command).output;
}

// A run of native_ui.js: off-screen (no display) or shown on a private X server.
class NativeUi : public ::testing::TestWithParam<bool> {};

TEST_P(NativeUi, InspectsActsCapturesAndRecordsTheBundlesWindow) {
  testing_support::TempHome home;
  std::unique_ptr<testing_support::Xvfb> x;
  if (GetParam()) {
    x = testing_support::Xvfb::start(1280, 800);
    ASSERT_NE(x, nullptr) << "Xvfb did not start";
  }
  const std::string out = home.path().string();
  auto app = run_app({kData + "native_ui.js", out},
                     x ? std::optional<std::string>(x->name()) : std::nullopt);
  auto steps = steps_until(*app, "recorded");
  ASSERT_TRUE(steps.contains("recorded")) << app->output();
  EXPECT_EQ(app->wait_exit(20s), 0);

  // Every visible view with an identifier, in walk order; the scrolled-away row is not one.
  const Json& tree = steps["tree"];
  EXPECT_EQ(identifiers(tree),
            (std::vector<std::string>{"full-macos-native-root", "greeting", "send", "name",
                                      "login-pin", "remember", "list", "row-1", "page"}));
  const Json* pin = node(tree, "login-pin");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ((*pin)["masked"], true);
  EXPECT_EQ((*pin)["value"], "[masked]");
  EXPECT_EQ((*pin)["role"], "textbox");
  EXPECT_EQ((*node(tree, "send"))["name"], "Send");
  EXPECT_EQ((*node(tree, "send"))["rect"],
            (Json{{"height", 30}, {"width", 100}, {"x", 20}, {"y", 60}}));
  EXPECT_EQ((*node(tree, "remember"))["checked"], true);
  EXPECT_EQ((*node(tree, "row-1"))["parents"], (Json{"full-macos-native-root", "list"}));
  for (const auto& n : tree["nodes"]) {
    const Json* again = node(steps["tree-again"], n["identifier"].get<std::string>());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ((*again)["axId"], n["axId"]) << "ids stay the same for the same view";
  }

  // Actions reach the bundle's listeners.
  EXPECT_EQ(steps["press"], (Json{{"ok", true}, {"via", "accessibility"}}));
  EXPECT_EQ(steps["press-event"]["event"], "press");
  EXPECT_EQ(steps["press-event"]["identifier"], "send");
  EXPECT_EQ(steps["set-event"]["value"], "Grace");
  EXPECT_EQ(steps["click-event"]["identifier"], "remember");
  EXPECT_EQ(steps["click-event"]["value"], false);

  // Updates and removals are what the next inspection sees.
  const Json& updated = steps["updated"];
  EXPECT_EQ((*node(updated, "greeting"))["value"], "Changed");
  EXPECT_EQ((*node(updated, "name"))["value"], "Grace");
  EXPECT_EQ((*node(updated, "remember"))["checked"], false);
  EXPECT_EQ((*node(updated, "send"))["disabled"], true);
  EXPECT_EQ(node(steps["removed"], "send"), nullptr);
  EXPECT_EQ(steps["press-removed"], (Json{{"error", "invalid_params"}}));

  // The screenshot is the manifest's window size, drawn where the frames say.
  const Json& shot = steps["shot"];
  auto png = read_png(shot["path"].get<std::string>());
  ASSERT_TRUE(png.has_value()) << "libpng cannot read " << shot["path"];
  EXPECT_EQ(png->width, 1080);
  EXPECT_EQ(png->height, 720);
  EXPECT_EQ(shot["pixelSize"], (Json{{"height", 720}, {"width", 1080}}));
  EXPECT_EQ(rgb(*png, 110, 85), 0x2050c0u) << "inside the button";
  EXPECT_EQ(rgb(*png, 600, 400), 0xffffffu) << "the root's background";

  // The recording: a frame per append, the size asked for, and a picture that changed.
  const Json rec = steps["recorded"]["lastFinished"];
  ASSERT_TRUE(rec.is_object()) << steps["recorded"].dump();
  EXPECT_EQ(rec["stopReason"], "max_seconds");
  const std::string path = rec["path"].get<std::string>();
  const Json probe = Json::parse(
      command_output("ffprobe -v error -count_frames -show_entries "
                     "stream=codec_name,width,height,nb_read_frames,duration -of json '" +
                     path + "'"),
      nullptr, false);
  ASSERT_TRUE(probe.is_object() && !probe["streams"].empty()) << "ffprobe cannot read " << path;
  const Json& stream = probe["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], 640);
  EXPECT_EQ(stream["height"], 426);
  EXPECT_EQ(rec["pixelSize"], (Json{{"height", 426}, {"width", 640}}));
  const auto frames = std::stoull(stream["nb_read_frames"].get<std::string>());
  EXPECT_EQ(frames, rec["frames"].get<std::uint64_t>());
  EXPECT_GE(frames, 2u);
  const double duration = std::stod(stream["duration"].get<std::string>());
  EXPECT_GT(duration, 0);
  // Frames carry their capture times, all within maxSeconds; the last one lasts a frame.
  EXPECT_LE(duration, 2.0 + 0.1 + 0.01);
  std::istringstream md5s(command_output("ffmpeg -v error -i '" + path + "' -f framemd5 -"));
  std::set<std::string> distinct;
  for (std::string line; std::getline(md5s, line);) {
    if (!line.empty() && line[0] != '#') {
      distinct.insert(line.substr(line.rfind(',') + 1));
    }
  }
  EXPECT_GE(distinct.size(), 2u) << "the counting greeting shows in the frames";
  EXPECT_EQ(command_output("sha256sum '" + path + "'").substr(0, 64), rec["sha256"]);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, NativeUi, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnXvfb" : "OffScreen"; });

// ---- another X client ----

std::string utf8_name(Display* d, ::Window w) {
  Atom type;
  int format;
  unsigned long count;
  unsigned long rest;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &rest,
                         &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) {
    XFree(data);
  }
  return name;
}

std::optional<::Window> find_by_title(Display* d, const std::string& title) {
  ::Window root_return;
  ::Window parent;
  ::Window* children = nullptr;
  unsigned n = 0;
  std::optional<::Window> found;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && !found; ++i) {
      if (utf8_name(d, children[i]) == title) {
        found = children[i];
      }
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

std::uint32_t pixel_at(Display* d, ::Window w, int x, int y) {
  XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return 0;
  }
  const auto p = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
  XDestroyImage(image);
  return p;
}

template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(MainWindowOnX, AnotherClientFindsClicksTypesAndClosesIt) {
  testing_support::TempHome home;
  auto x = testing_support::Xvfb::start(1280, 800);
  ASSERT_NE(x, nullptr) << "Xvfb did not start";
  const std::string title = "Quillmere \u6d4b\u8bd5 window";  // UTF-8 survives
  auto app = run_app({kData + "on_screen.js", title}, x->name());
  auto ready = steps_until(*app, "ready");
  ASSERT_TRUE(ready.contains("ready")) << app->output();
  EXPECT_NE(node(ready["ready"], "go"), nullptr) << "inspection lists the shown window's views";

  Display* d = XOpenDisplay(x->name().c_str());
  ASSERT_NE(d, nullptr);
  std::optional<::Window> w;
  ASSERT_TRUE(eventually([&] { return (w = find_by_title(d, title)).has_value(); }));
  XWindowAttributes attributes;
  ASSERT_TRUE(eventually([&] {
    return XGetWindowAttributes(d, *w, &attributes) != 0 && attributes.map_state == IsViewable;
  }));
  EXPECT_EQ(attributes.width, 1080);  // the manifest's size
  EXPECT_EQ(attributes.height, 720);
  // Drawn from the view model: the button's colour shows where its frame is.
  EXPECT_TRUE(eventually([&] { return pixel_at(d, *w, 150, 80) == 0x20c050u; }))
      << std::hex << pixel_at(d, *w, 150, 80);
  EXPECT_GT(pixel_at(d, *w, 600, 400) >> 16, 0xc0u) << "light before the press";

  int rx = 0;
  int ry = 0;
  ::Window child;
  XTranslateCoordinates(d, *w, DefaultRootWindow(d), 100, 70, &rx, &ry, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  auto pressed = steps_until(*app, "press");
  ASSERT_TRUE(pressed.contains("press")) << app->output();
  EXPECT_EQ(pressed["press"]["identifier"], "go");
  // The window's own background, light before and dark after the bundle's native action.
  EXPECT_TRUE(eventually([&] { return (pixel_at(d, *w, 600, 400) >> 16) < 0x40; }))
      << std::hex << pixel_at(d, *w, 600, 400);

  // Typing goes to the field that a click focused.
  XTranslateCoordinates(d, *w, DefaultRootWindow(d), 100, 120, &rx, &ry, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  for (const KeySym key : {XK_h, XK_i, XK_BackSpace}) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
  }
  XFlush(d);
  EXPECT_TRUE(steps_until(*app, "typed hi").contains("typed hi")) << app->output();
  auto erased = steps_until(*app, "typed h");
  ASSERT_TRUE(erased.contains("typed h")) << app->output();
  EXPECT_EQ(erased["typed h"]["identifier"], "query");

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *w;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, *w, False, NoEventMask, &close);
  XFlush(d);
  EXPECT_EQ(app->wait_exit(30s), 0) << "closing the main window ends the application";
  XCloseDisplay(d);
}

TEST(MainWindowHeadless, FakesKeepAnswering) {
  testing_support::TempHome home;
  auto app = run_app({"--headless", kData + "headless.js"}, std::nullopt);
  const auto line = app->read_line(60s);
  ASSERT_TRUE(line.has_value()) << app->output();
  EXPECT_EQ(Json::parse(*line), (Json{{"headless", true}, {"nodes", Json::array()}}));
  EXPECT_EQ(app->wait_exit(20s), 0);
}

}  // namespace
