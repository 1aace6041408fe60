// The media frameworks' stand-in: framework loading and class lookup, URLs, main-queue
// notifications, the window model, and real playback of WAV files through libmpv.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/av/frameworks.hpp"
#include "platform/mac/av/notification_center.hpp"
#include "platform/mac/av/player.hpp"
#include "platform/mac/av/window.hpp"
#include "tests/platform/mac/av/wav.hpp"

namespace mac::av {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs main-queue jobs until `done` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    if (dispatch::drain_main_queue() == 0) {
      std::this_thread::sleep_for(5ms);
    }
  }
  return true;
}

class AvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::bind_main_thread();
    set_player_settings({"null", "null", std::nullopt});
    dir_ = fs::path(::testing::TempDir()) / ("av-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts the notifications `name` of `object` until the returned token is removed.
  ObserverToken count(std::string_view name, const void* object, int& counter) {
    return NotificationCenter::default_center().add_observer(name, object, [&counter] {
      EXPECT_TRUE(dispatch::is_main_thread());
      ++counter;
    });
  }

  fs::path dir_;
};

TEST_F(AvTest, ClassesNeedTheirFrameworkLoaded) {
  EXPECT_EQ(open_framework("/System/Library/Frameworks/Other.framework/Other", RTLD_LAZY), nullptr);
  EXPECT_NE(lookup_class("NSWindow"), nullptr) << "AppKit is always loaded";
  EXPECT_EQ(lookup_class("AVPlayer"), nullptr);
  testing::set_framework_absent(kAVFoundationPath, true);
  EXPECT_EQ(open_framework(kAVFoundationPath, RTLD_LAZY), nullptr);
  testing::set_framework_absent(kAVFoundationPath, false);
  EXPECT_NE(open_framework(kAVFoundationPath, RTLD_LAZY | RTLD_LOCAL), nullptr);
  EXPECT_NE(lookup_class("AVPlayer"), nullptr);
  EXPECT_EQ(lookup_class("AVPlayerView"), nullptr) << "AVKit is not loaded yet";
  EXPECT_NE(open_framework(kAVKitPath, RTLD_LAZY), nullptr);
  EXPECT_NE(lookup_class("AVPlayerView"), nullptr);
  testing::set_class_absent("AVPlayerItem", true);
  EXPECT_EQ(lookup_class("AVPlayerItem"), nullptr);
  testing::set_class_absent("AVPlayerItem", false);
  EXPECT_NE(lookup_class("AVPlayerItem"), nullptr);
  EXPECT_EQ(lookup_class("AVNothing"), nullptr);
}

TEST_F(AvTest, UrlParsing) {
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {
      {"https://example.test/a.m4a?x=1#f", true},
      {"https://example.test/a%20b", true},
      {"custom+x-1.2:opaque", true},
      {"no-scheme", false},
      {"1http://example.test/", false},
      {"https://example.test/a b", false},
      {"https://example.test/%2", false},
      {"https://example.test/%zz", false},
      {"https://example.test/\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Url::parse(c.text).has_value(), c.ok);
  }
  const Url f = Url::file("/data/offline/a.wav");
  EXPECT_TRUE(f.is_file());
  EXPECT_EQ(f.absolute_string(), "file:///data/offline/a.wav");
  EXPECT_EQ(f.location(), "/data/offline/a.wav");
}

// The player takes URL text through the one shared parser, so text that readers could split
// differently never reaches the engine.
TEST(AvUrl, AmbiguousAuthoritiesAndPortsAreRefused) {
  for (const char* text :
       {"https://user@evil.test@example.test/a.m4a", "https://example.test:99999/a.m4a",
        "https://example.test:8o/a.m4a", "https://[::1/a.m4a", "https://example.test/a[1].m4a"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text));
  }
  EXPECT_TRUE(Url::parse("https://user@[::1]:8443/a.m4a"));
}

TEST_F(AvTest, NotificationsArriveOnTheMainQueueUntilRemoved) {
  int a = 0;
  int b = 0;
  int any = 0;
  int object_a = 0;
  int object_b = 0;
  auto& center = NotificationCenter::default_center();
  const auto ta = count("N", &object_a, a);
  const auto tb = count("N", &object_b, b);
  const auto tany = count("N", nullptr, any);
  std::thread([&] { center.post("N", &object_a); }).join();
  EXPECT_EQ(a, 0) << "delivery waits for the main queue";
  dispatch::drain_main_queue();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(any, 1);
  center.post("N", &object_a);
  center.remove_observer(ta);  // removed while its delivery is queued
  dispatch::drain_main_queue();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(any, 2);
  center.remove_observer(tb);
  center.remove_observer(tany);
  center.remove_observer(tany);
}

TEST_F(AvTest, WindowModel) {
  auto view = PlayerView::make();
  auto w = Window::make({0, 0, 800, 450}, 15, Backing::buffered, false);
  w->set_content_view(view);
  w->set_title("T");
  w->center();
  EXPECT_EQ(w->frame(), (Rect{560, 315, 800, 450}));
  EXPECT_FALSE(w->is_visible());
  w->make_key_and_order_front();
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(w->is_key());
  ASSERT_EQ(Window::ordered_windows().size(), 1u);

  int closing = 0;
  const auto token = count(kWindowWillClose, w.get(), closing);
  auto fixed = Window::make({0, 0, 10, 10}, style::kTitled, Backing::buffered, false);
  fixed->make_key_and_order_front();
  fixed->perform_close();  // no close button
  EXPECT_TRUE(fixed->is_visible());
  fixed->close();
  w->perform_close();
  w->close();  // already closed
  dispatch::drain_main_queue();
  EXPECT_EQ(closing, 1);
  EXPECT_FALSE(w->is_visible());
  EXPECT_TRUE(Window::ordered_windows().empty());
  NotificationCenter::default_center().remove_observer(token);
}

TEST_F(AvTest, PlayerOpensSeeksAndReachesTheEnd) {
  const fs::path file = dir_ / "tone.wav";
  testing::write_file(file, testing::wav_bytes(3));
  auto player = Player::make(Url::file(file.string()));
  auto item = player->current_item();
  EXPECT_EQ(player->rate(), 0);
  int jumped = 0;
  int ended = 0;
  const auto t1 = count(kPlayerItemTimeJumped, item.get(), jumped);
  const auto t2 = count(kPlayerItemDidPlayToEndTime, item.get(), ended);

  player->seek(Time::make(1200, 600));  // before the file is open: applied once it is
  EXPECT_EQ(player->current_time(), Time::make(2'000'000, 1'000'000));
  ASSERT_TRUE(pump_until([&] { return jumped == 1; }));
  EXPECT_EQ(item->status(), ItemStatus::ready_to_play);
  EXPECT_EQ(item->duration(), Time::make(3'000'000, 1'000'000));
  player->seek(Time::indefinite());  // ignored
  player->set_rate(4);
  EXPECT_EQ(player->rate(), 4);
  ASSERT_TRUE(pump_until([&] { return ended == 1; }));
  EXPECT_EQ(player->rate(), 0) << "a player at the end stands still";
  EXPECT_GE(player->current_time().value, 2'900'000);

  NotificationCenter::default_center().remove_observer(t1);
  NotificationCenter::default_center().remove_observer(t2);
}

TEST_F(AvTest, UnreadableMediaFailsTheItem) {
  const fs::path corrupt = dir_ / "corrupt.wav";
  testing::write_file(corrupt, std::string(4096, '\x5a'));
  for (const fs::path& p : {corrupt, dir_ / "missing.wav"}) {
    SCOPED_TRACE(p);
    auto player = Player::make(Url::file(p.string()));
    auto item = player->current_item();
    player->set_rate(1);
    ASSERT_TRUE(pump_until([&] { return item->status() == ItemStatus::failed; }));
    EXPECT_TRUE(item->error().has_value());
    EXPECT_EQ(item->duration(), Time::indefinite());
    EXPECT_EQ(player->rate(), 0);
    player->set_rate(1);  // ignored once failed
    EXPECT_EQ(player->rate(), 0);
  }
}

TEST_F(AvTest, HeaderFieldsWithLineBreaksFailTheItem) {
  auto asset =
      UrlAsset::make(*Url::parse("https://127.0.0.1:1/a.wav"),
                     {{std::string(kURLAssetHTTPHeaderFieldsKey), {{"X-A", "1\r\nX-B: 2"}}}});
  auto player = Player::make(PlayerItem::make(asset));
  EXPECT_EQ(player->current_item()->status(), ItemStatus::failed);
}

}  // namespace
}  // namespace mac::av
