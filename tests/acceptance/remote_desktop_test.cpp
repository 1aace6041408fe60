// A remote-desktop session between two application processes, each on an X display of its own.
// The host's screen is filled with one colour; a frame has reached the viewer when that colour
// shows on the viewer's screen. The host's owner is a script that confirms only the
// verification code the viewer displays.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/json.hpp"
#include "tests/acceptance/app_side.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using acceptance::AppSide;
using base::Json;
using namespace std::chrono_literals;

constexpr const char* kPeer = "6f1c2a8e-4b7d-4e21-9a3f-0c5d8e7b1a24";
constexpr const char* kShownCode = "314-159";
constexpr unsigned long kHostColour = 0xD02090;

bool near_host_colour(unsigned long pixel) {
  auto close = [&](int shift) {
    const int got = static_cast<int>((pixel >> shift) & 0xFF);
    const int want = static_cast<int>((kHostColour >> shift) & 0xFF);
    return std::abs(got - want) <= 48;
  };
  return close(16) && close(8) && close(0);
}

// An X client of the test on one display.
class XClient {
 public:
  explicit XClient(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
  ~XClient() {
    if (dpy_ != nullptr) {
      XCloseDisplay(dpy_);
    }
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool open() const { return dpy_ != nullptr; }

  void fill_screen(unsigned long rgb) {
    const Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, rgb);
    XClearWindow(dpy_, root);
    XSync(dpy_, False);
  }

  // Whether a patch of the host's colour shows anywhere on the screen (sampled on a grid).
  bool shows_host_colour() {
    const Window root = DefaultRootWindow(dpy_);
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, root, &a);
    XImage* image = XGetImage(dpy_, root, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
      return false;
    }
    int hits = 0;
    for (int y = 0; y < a.height; y += 8) {
      for (int x = 0; x < a.width; x += 8) {
        hits += near_host_colour(XGetPixel(image, x, y)) ? 1 : 0;
      }
    }
    XDestroyImage(image);
    return hits >= 64;
  }

  bool shows_host_colour_within(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (shows_host_colour()) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

 private:
  Display* dpy_;
};

// Two displays, the viewer's offer answered by the host and the link open on both sides.
class AcceptanceRemoteDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_x && viewer_x) << "Xvfb did not start";
    host_screen = std::make_unique<XClient>(host_x->name());
    viewer_screen = std::make_unique<XClient>(viewer_x->name());
    ASSERT_TRUE(host_screen->open() && viewer_screen->open());
    host_screen->fill_screen(kHostColour);

    viewer = std::make_unique<AppSide>(
        "remote_desktop.js", "viewer",
        std::map<std::string, std::string>{{"DISPLAY", viewer_x->name()}});
    ASSERT_TRUE(viewer->ready()) << viewer->output();
    const std::string owner =
        std::string("/bin/sh ") + QM_ACCEPTANCE_BUNDLES "/owner_confirms.sh " + kShownCode;
    host = std::make_unique<AppSide>(
        "remote_desktop.js", "host",
        std::map<std::string, std::string>{{"DISPLAY", host_x->name()},
                                           {"QM_OWNER_PROMPT_COMMAND", owner},
                                           // Ending a session locks the screen; not the tester's.
                                           {"QM_SCREEN_LOCK_COMMAND", "true"}});
    ASSERT_TRUE(host->ready()) << host->output();

    const Json answer = host->call("offer", {{"sdp", viewer->info()["offer"]}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const Json taken = viewer->call("answer", {{"sdp", answer["data"]}});
    ASSERT_EQ(taken["ok"], true) << taken.dump();
    ASSERT_TRUE(host->next("open")) << host->output();
    ASSERT_TRUE(viewer->next("open")) << viewer->output();
  }

  std::unique_ptr<testing_support::Xvfb> host_x = testing_support::Xvfb::start(640, 480);
  std::unique_ptr<testing_support::Xvfb> viewer_x = testing_support::Xvfb::start(1280, 800);
  std::unique_ptr<XClient> host_screen, viewer_screen;
  std::unique_ptr<AppSide> viewer, host;
};

TEST_F(AcceptanceRemoteDesktop, ConfirmedPeerSeesTheHostScreen) {
  ASSERT_FALSE(viewer_screen->shows_host_colour());
  const Json paired = host->call("pair", {{"peer", kPeer}, {"code", kShownCode}});
  ASSERT_EQ(paired["data"], nullptr) << paired.dump() << host->output();
  const Json viewing = viewer->call("view");
  ASSERT_EQ(viewing["data"], nullptr) << viewing.dump() << viewer->output();

  EXPECT_TRUE(viewer_screen->shows_host_colour_within(60s)) << viewer->output() << host->output();
  EXPECT_EQ(viewer->quit(), 0);
  EXPECT_EQ(host->quit(), 0);
}

TEST_F(AcceptanceRemoteDesktop, HostQuittingWhileStreamingExitsCleanlyAndEndsTheViewersLink) {
  ASSERT_EQ(host->call("pair", {{"peer", kPeer}, {"code", kShownCode}})["data"], nullptr);
  ASSERT_EQ(viewer->call("view")["data"], nullptr) << viewer->output();
  ASSERT_TRUE(viewer_screen->shows_host_colour_within(60s)) << viewer->output() << host->output();

  EXPECT_EQ(host->leave(), 0) << host->output();
  ASSERT_TRUE(viewer->next("closed")) << viewer->output();
  EXPECT_EQ(viewer->quit(), 0);
}

TEST_F(AcceptanceRemoteDesktop, PeerWithAnotherCodeIsRefusedAndSeesNothing) {
  // A peer that does not know the code the viewer displays: the owner sees a code that differs.
  const Json paired = host->call("pair", {{"peer", kPeer}, {"code", "271-828"}});
  EXPECT_EQ(paired["data"], "auth_failed") << paired.dump();

  // The host closes the refused peer's link; the viewer's window then cannot open.
  ASSERT_TRUE(viewer->next("closed")) << viewer->output();
  const Json viewing = viewer->call("view");
  EXPECT_NE(viewing["data"], nullptr) << viewing.dump();
  EXPECT_FALSE(viewer_screen->shows_host_colour()) << viewer->output();
  EXPECT_EQ(host->output().find("\"event\":\"start\""), std::string::npos) << host->output();
  EXPECT_EQ(viewer->quit(), 0);
  EXPECT_EQ(host->quit(), 0);
}

}  // namespace
