// The banner on a private X server, seen and clicked through a second X connection.
#include "src/remote_desktop/host/banner/banner.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/screen_capture/source.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"
#include "tests/src/remote_desktop/host/banner/banner_on_screen.hpp"

namespace quillmere::remote_desktop::host::banner {
namespace {

namespace mp = mac::panel;
namespace sc = mac::screen_capture;

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::bind_main_thread();
    server_ = testing_support::Xvfb::start(800, 600);
    ASSERT_NE(server_, nullptr);
    sc::set_screen_source(sc::make_x11_source(server_->name()));
    set_display_name(server_->name());
    const auto displays = sc::screen_source()->displays();
    ASSERT_EQ(displays.size(), 1u);
    display_ = displays[0].id;
    viewer_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(viewer_, nullptr);
  }
  void TearDown() override {
    for (std::uint64_t g = 0; g < 10; ++g) {
      hide(g);
    }
    dispatch::drain_main_queue();
    sc::set_screen_source(nullptr);
    if (viewer_ != nullptr) {
      XCloseDisplay(viewer_);
    }
  }

  // Runs `show` off the main thread, as the streaming thread does, while the main queue runs.
  base::Status show_now(
      std::uint64_t generation, std::uint32_t display, bool view_only,
      std::function<void()> on_disconnect = [] {}) {
    auto result = std::async(std::launch::async,
                             [&] { return show(generation, display, view_only, on_disconnect); });
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      dispatch::drain_main_queue();
    }
    return result.get();
  }

  // Runs the main queue until `done` holds or 15 s have passed.
  bool main_queue_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      if (dispatch::drain_main_queue() == 0) {
        std::this_thread::yield();
      }
    }
    return true;
  }

  std::vector<Window> banner_windows() { return testing::banner_windows(viewer_); }

  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(viewer_, w, &a);
    return a;
  }

  void click_at(int x, int y) { testing::click_at(viewer_, x, y); }

  std::unique_ptr<testing_support::Xvfb> server_;
  Display* viewer_ = nullptr;
  std::uint32_t display_ = 0;
};

TEST_F(BannerTest, AppearsCentredWithItsTextsAndGoesOnHide) {
  ASSERT_TRUE(show_now(1, display_, false));
  auto windows = banner_windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto a = attributes(windows[0]);
  EXPECT_EQ(a.x, (800 - 396) / 2);
  EXPECT_EQ(a.y, 10);
  EXPECT_EQ(a.width, 396);
  EXPECT_EQ(a.height, 42);
  EXPECT_TRUE(a.override_redirect);

  const auto shown = testing::shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->panel->drawn_texts(), (std::vector<std::string>{"●", "正在被远程控制", "断开"}));
  const auto image = shown->panel->render();
  ASSERT_EQ(image.pixels.size(), 396u * 42);
  // The background shows in the middle of the banner, and the white status text makes some
  // pixels much brighter than it.
  const std::uint32_t middle = image.pixels[21 * 396 + 200];
  EXPECT_NE(middle, 0u);
  const auto bright = std::count_if(image.pixels.begin(), image.pixels.end(),
                                    [](std::uint32_t p) { return (p & 0xff) > 0xc0; });
  EXPECT_GT(bright, 50);

  hide(2);  // another generation: stays
  dispatch::drain_main_queue();
  EXPECT_EQ(banner_windows().size(), 1u);
  hide(1);
  dispatch::drain_main_queue();
  XSync(viewer_, False);
  EXPECT_TRUE(banner_windows().empty());
}

TEST_F(BannerTest, StatesFollowUpdatesOfItsGeneration) {
  ASSERT_TRUE(show_now(4, display_, true));
  auto texts = [] { return testing::shown()->panel->drawn_texts().at(1); };
  EXPECT_EQ(texts(), "正在被远程查看");
  struct Case {
    bool view_only, paused;
    const char* text;
  } cases[] = {{true, true, "正在被远程查看"},
               {false, true, "本机操作优先 · 远程输入已暂停"},
               {false, false, "正在被远程控制"}};
  for (const auto& c : cases) {
    update(4, c.view_only, c.paused);
    update(3, true, false);  // a stale generation changes nothing
    dispatch::drain_main_queue();
    EXPECT_EQ(texts(), c.text);
    EXPECT_EQ(std::string(state_look(c.view_only, c.paused).text), c.text);
  }
  EXPECT_EQ(state_look(true, true).dot, (mp::Colour{0.0, 0.478, 1.0, 1}));
  EXPECT_EQ(state_look(false, true).dot, (mp::Colour{1.0, 0.584, 0.0, 1}));
}

TEST_F(BannerTest, GenerationsDecideWhoseBannerIsUp) {
  ASSERT_TRUE(show_now(3, display_, false));
  auto older = show_now(2, display_, false);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().code, "banner_unavailable");
  EXPECT_EQ(testing::shown()->generation, 3u);

  // Same generation again: a fresh banner, centred once more.
  testing::shown()->panel->set_origin(0, 300);
  ASSERT_TRUE(show_now(3, display_, false));
  XSync(viewer_, False);
  const auto windows = banner_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(attributes(windows[0]).x, (800 - 396) / 2);

  // On the main thread it would wait for itself.
  EXPECT_EQ(show(6, display_, false, [] {}).error().code, "banner_unavailable");
  dispatch::drain_main_queue();
  EXPECT_EQ(testing::shown()->generation, 3u);

  auto missing = show_now(5, display_ + 12345, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "banner_unavailable");
  EXPECT_EQ(testing::shown()->generation, 3u);
}

TEST_F(BannerTest, DisconnectClicksAndDragsSnapBack) {
  int disconnects = 0;
  ASSERT_TRUE(show_now(1, display_, false, [&] { ++disconnects; }));
  const int left = (800 - 396) / 2;
  click_at(left + 306 + 39, 10 + 21);
  ASSERT_TRUE(main_queue_until([&] { return disconnects == 1; }));
  click_at(left + 306 + 39, 10 + 21);
  ASSERT_TRUE(main_queue_until([&] { return disconnects == 2; }));

  // Drag the background down and far right: the banner stays on its row, at the right edge.
  XTestFakeMotionEvent(viewer_, -1, left + 100, 20, CurrentTime);
  XTestFakeButtonEvent(viewer_, 1, True, CurrentTime);
  XTestFakeMotionEvent(viewer_, -1, left + 700, 300, CurrentTime);
  XTestFakeButtonEvent(viewer_, 1, False, CurrentTime);
  XSync(viewer_, False);
  auto* panel = testing::shown()->panel;
  ASSERT_TRUE(main_queue_until([&] { return panel->frame().x == 800 - 396; }));
  EXPECT_EQ(panel->frame().y, 10);
  EXPECT_EQ(disconnects, 2);
}

TEST(BannerTargetTest, ConstrainKeepsTheRow) {
  const Target wide{nullptr, 100, 10, 100 + 604};
  const Target narrow{nullptr, 0, 10, 0};  // screen narrower than the banner
  struct Case {
    const char* name;
    const Target& target;
    mp::Rect moved;
    std::optional<mp::Rect> expected;
  } cases[] = {
      {"on its row", wide, {300, 10, 396, 42}, std::nullopt},
      {"dragged down", wide, {300, 200, 396, 42}, mp::Rect{300, 10, 396, 42}},
      {"past the left edge", wide, {20, 10, 396, 42}, mp::Rect{100, 10, 396, 42}},
      {"past the right edge", wide, {900, 50, 396, 42}, mp::Rect{704, 10, 396, 42}},
      {"narrow screen", narrow, {30, 10, 396, 42}, mp::Rect{0, 10, 396, 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.target.constrain(c.moved), c.expected);
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::banner
