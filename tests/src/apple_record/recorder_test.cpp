#include "src/apple_record/recorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <fstream>
#include <sstream>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "tests/src/apple_control/ui_fixture.hpp"
#include "tests/src/apple_record/record_support.hpp"

namespace ac = quillmere::apple_control;
namespace rec = quillmere::apple_record;
using testing_support::await_io;
using testing_support::eventually;
using testing_support::on_main;

namespace {

std::string file_sha256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  return base::hex_lower(base::sha256(base::as_bytes(bytes)));
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-rec-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // Whatever still records is stopped before the windows go, and the encode queue's
    // cleanup has run before the directory is removed.
    (void)await_io(rec::stop("control_stopped"));
    on_main([] { testing_support::clear_windows(); });
    std::promise<void> drained;
    rec::encode([&] { drained.set_value(); });
    drained.get_future().wait_for(std::chrono::seconds(20));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void native_window(double w = 200, double h = 100) {
    on_main([&] {
      window_ = std::make_unique<testing_support::NativeWindow>(w, h);
      appkit::Layer red;
      red.background = appkit::Color{1, 0, 0, 1};
      testing_support::add(*window_->root, testing_support::view({0, 0, w / 2, h})).layer = red;
    });
  }

  ac::RecordOptions options(std::uint32_t fps = 30, std::uint32_t max_seconds = 120) {
    auto o = ac::RecordOptions::parse(base::Json{{"mode", "native"},
                                                 {"outPath", (dir_ / "clip.mp4").string()},
                                                 {"fps", fps},
                                                 {"maxSeconds", max_seconds}},
                                      std::nullopt);
    EXPECT_TRUE(o.has_value());
    return *o;
  }

  // This test's recording once it has finished (the recorder outlives each test).
  static bool finished(const base::Json& started) {
    base::Json s = rec::status();
    return s.contains("lastFinished") && s["lastFinished"]["recordingId"] == started["recordingId"];
  }

  static std::uint64_t frames() {
    base::Json s = rec::status();
    return s.contains("frames") ? s["frames"].get<std::uint64_t>() : 0;
  }

  testing_support::MainThread main_;
  std::filesystem::path dir_;
  std::unique_ptr<testing_support::NativeWindow> window_;
};

TEST_F(Recorder, RecordsStopsAndPublishesAnMp4) {
  native_window();
  auto started = await_io(rec::start(options()));
  ASSERT_TRUE(started && started->has_value()) << (started ? started->error().code : "no answer");
  base::Json& s = **started;
  EXPECT_EQ(s["recording"], true);
  EXPECT_EQ(s["codec"], "h264");
  EXPECT_EQ(s["mode"], "native");
  EXPECT_EQ(s["targetFps"], 30);
  EXPECT_EQ(s["path"], (dir_ / "clip.mp4").string());
  EXPECT_EQ(s["pixelSize"], (base::Json{{"width", 200}, {"height", 100}}));
  EXPECT_EQ(s["logicalSize"], (base::Json{{"width", 200.0}, {"height", 100.0}}));
  EXPECT_EQ(s["recordingId"].get<std::string>().size(), 24u);
  EXPECT_EQ(s["startedAt"].get<std::string>().size(), 20u);
  for (const char* absent : {"durationMs", "frames", "droppedFrames", "actualFps"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clip.mp4")) << "published only when finished";

  auto second = await_io(rec::start(options()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error().code, "already_recording");

  ASSERT_TRUE(eventually([] { return frames() >= 10; }));
  base::Json live = rec::status();
  EXPECT_EQ(live["recording"], true);
  EXPECT_GE(live["durationMs"].get<int>(), 1);

  auto stopped = await_io(rec::stop("user"));
  ASSERT_TRUE(stopped && stopped->has_value()) << (stopped ? stopped->error().code : "no answer");
  base::Json& f = **stopped;
  EXPECT_EQ(f["recording"], false);
  EXPECT_EQ(f["stopReason"], "user");
  const auto file = dir_ / "clip.mp4";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(f["bytes"], std::filesystem::file_size(file));
  EXPECT_EQ(f["sha256"], file_sha256(file));

  base::Json p = testing_support::probe(file);
  ASSERT_TRUE(p.is_object());
  base::Json& v = p["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 200);
  EXPECT_EQ(v["height"], 100);
  EXPECT_EQ(std::stoull(v["nb_read_frames"].get<std::string>()), f["frames"].get<std::uint64_t>());
  const double duration = std::stod(p["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration * 1000, f["durationMs"].get<double>(), 40);

  // The left half is red, the right half the window's grey.
  const std::string rgb = testing_support::decoded_frame(file, 0);
  ASSERT_EQ(rgb.size(), 200u * 100 * 3);
  auto px = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 200 + x) * 3;
    return std::array<int, 3>{static_cast<unsigned char>(rgb[i]),
                              static_cast<unsigned char>(rgb[i + 1]),
                              static_cast<unsigned char>(rgb[i + 2])};
  };
  EXPECT_GT(px(50, 50)[0], 200);
  EXPECT_LT(px(50, 50)[1], 60);
  EXPECT_NEAR(px(150, 50)[0], 238, 12);
  EXPECT_NEAR(px(150, 50)[2], 238, 12);

  base::Json idle = rec::status();
  EXPECT_EQ(idle["recording"], false);
  EXPECT_EQ(idle["lastFinished"], f);
  EXPECT_FALSE(idle.contains("lastError"));
  auto again = await_io(rec::stop("user"));
  EXPECT_EQ(again->error().code, "not_recording");
}

TEST_F(Recorder, StopsByItselfAtMaxSeconds) {
  native_window();
  auto started = await_io(rec::start(options(30, 1)));
  ASSERT_TRUE(started && started->has_value());
  ASSERT_TRUE(eventually([&] { return finished(**started); }));
  base::Json f = rec::status()["lastFinished"];
  EXPECT_EQ(f["stopReason"], "max_seconds");
  EXPECT_NEAR(f["durationMs"].get<double>(), 1000, 40);
  const double duration =
      std::stod(testing_support::probe(dir_ / "clip.mp4")["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 1.0, 0.05);
}

TEST_F(Recorder, StopBeforeTheFirstFrameStillWritesOneFrame) {
  struct Case {
    std::uint32_t fps;
    int duration_ms;
  };
  for (const Case c : {Case{30, 33}, Case{60, 17}}) {
    SCOPED_TRACE(c.fps);
    native_window();
    // Hold the main queue so that the stop lands before the first capture.
    std::promise<void> release;
    auto held = release.get_future().share();
    dispatch::main_queue().async([held] { held.wait_for(std::chrono::seconds(20)); });
    auto both = [this, &release, fps = c.fps]()
        -> asio::awaitable<std::pair<base::Result<base::Json>, base::Result<base::Json>>> {
      auto executor = co_await asio::this_coro::executor;
      std::optional<base::Result<base::Json>> start_result;
      asio::co_spawn(
          executor, rec::start(options(fps)),
          [&](std::exception_ptr, base::Result<base::Json> r) { start_result = std::move(r); });
      auto stop_task = rec::stop("user");
      release.set_value();
      auto stopped = co_await std::move(stop_task);
      co_return std::pair{start_result.value_or(base::fail(base::Error{"missing"})),
                          std::move(stopped)};
    };
    auto got = await_io(both());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->first.has_value()) << got->first.error().code;
    ASSERT_TRUE(got->second.has_value()) << got->second.error().code;
    EXPECT_EQ(got->second->at("frames"), 1);
    EXPECT_EQ(got->second->at("durationMs"), c.duration_ms);
    EXPECT_EQ(testing_support::probe(dir_ / "clip.mp4")["streams"][0]["nb_read_frames"], "1");
    on_main([] { testing_support::clear_windows(); });
  }
}

TEST_F(Recorder, FailuresAreRecordedAndClearedByTheNextRecording) {
  // No window: the first capture fails and so does the start.
  auto failed = await_io(rec::start(options()));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error().code, "ui_not_ready");
  base::Json idle = rec::status();
  ASSERT_TRUE(idle.contains("lastError"));
  EXPECT_EQ(idle["lastError"]["code"], "ui_not_ready");
  EXPECT_EQ(idle["lastError"]["recordingId"].get<std::string>().size(), 24u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clip.mp4"));

  native_window();
  auto started = await_io(rec::start(options()));
  ASSERT_TRUE(started && started->has_value());
  EXPECT_FALSE(rec::status().contains("lastError"));
  // The window goes away: 15 failed captures in a row end the recording.
  on_main([] { testing_support::clear_windows(); });
  ASSERT_TRUE(eventually([&] { return finished(**started); }));
  base::Json after = rec::status();
  EXPECT_EQ(after["lastFinished"]["stopReason"], "control_stopped");
  EXPECT_GE(after["lastFinished"]["droppedFrames"].get<int>(), 1);
  EXPECT_FALSE(after.contains("lastError"));
}

TEST_F(Recorder, BadOutputDirectoryFailsTheStart) {
  native_window();
  auto o = options();
  o.out_path = (dir_ / "missing-parent" / "x" / "clip.mp4").string();
  std::filesystem::create_directories(dir_ / "missing-parent");
  std::filesystem::create_symlink("/tmp", dir_ / "missing-parent" / "x");
  auto failed = await_io(rec::start(o));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error().code, "invalid_params");
  EXPECT_EQ(rec::status()["lastError"]["code"], "invalid_params");
}

TEST_F(Recorder, ModeSwitchIsIgnoredForRectRecordings) {
  native_window();
  auto o = options();
  o.rect = ac::CaptureRect{0, 0, 100, 100};
  auto started = await_io(rec::start(o));
  ASSERT_TRUE(started && started->has_value());
  EXPECT_EQ((**started)["pixelSize"], (base::Json{{"width", 100}, {"height", 100}}));
  // Webview frames would fail (no web view) and end the recording after 15 captures.
  rec::set_mode(ac::CaptureMode::webview);
  const std::uint64_t before = frames();
  ASSERT_TRUE(eventually([&] { return frames() >= before + 20; }));
  EXPECT_EQ(rec::status()["recording"], true);
  EXPECT_EQ(rec::status()["mode"], "native");
}

TEST_F(Recorder, ModeSwitchAppliesToWholeWindowRecordings) {
  native_window();
  auto started = await_io(rec::start(options()));
  ASSERT_TRUE(started && started->has_value());
  rec::set_mode(ac::CaptureMode::webview);
  ASSERT_TRUE(eventually([&] { return finished(**started); }));
  base::Json f = rec::status()["lastFinished"];
  EXPECT_EQ(f["stopReason"], "control_stopped");
  EXPECT_EQ(f["mode"], "native") << "the status keeps the start mode";
}

// Holds the encode queue until released, so that finishing cannot make progress.
struct EncodeQueueHold {
  std::promise<void> release;
  EncodeQueueHold() {
    auto held = release.get_future().share();
    rec::encode([held] { held.wait_for(std::chrono::seconds(30)); });
  }
  ~EncodeQueueHold() { release.set_value(); }
};

TEST_F(Recorder, StopThatDoesNotFinishInTimeAbandonsTheRecording) {
  native_window();
  auto started = await_io(rec::start(options()));
  ASSERT_TRUE(started && started->has_value());
  {
    EncodeQueueHold hold;
    auto stopped = await_io(rec::stop("app_quit"));  // 4 s limit
    ASSERT_TRUE(stopped.has_value());
    ASSERT_FALSE(stopped->has_value());
    EXPECT_EQ(stopped->error().code, "timeout");
    base::Json idle = rec::status();
    EXPECT_EQ(idle["recording"], false);
    EXPECT_EQ(idle["lastError"]["code"], "timeout");
    EXPECT_EQ(idle["lastError"]["recordingId"], (**started)["recordingId"]);
  }
  // Once the queue runs again the abandoned file is removed and nothing is published.
  std::promise<void> drained;
  rec::encode([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clip.mp4"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) {
    ++left;
  }
  EXPECT_EQ(left, 1u) << "only the home directory remains";
}

TEST_F(Recorder, WatchdogExpiresAnInternalStopThatHangs) {
  native_window();
  auto started = await_io(rec::start(options(30, 1)));
  ASSERT_TRUE(started && started->has_value());
  EncodeQueueHold hold;
  // The one-second limit stops the recording from the timer queue; finishing is stuck.
  ASSERT_TRUE(eventually([] { return rec::status()["recording"] == false; }));
  base::Json idle = rec::status();
  EXPECT_EQ(idle["lastError"]["code"], "timeout");
  EXPECT_EQ(idle["lastError"]["recordingId"], (**started)["recordingId"]);
}

TEST_F(Recorder, UserStopDuringAnAutomaticStopGetsTheSameFinalStatus) {
  native_window();
  auto started = await_io(rec::start(options(30, 1)));
  ASSERT_TRUE(started && started->has_value());
  auto hold = std::make_unique<EncodeQueueHold>();
  // With the encode queue held, the one-second limit is reached but cannot finish.
  // The recorded duration is fixed at the limit once the stop is requested; a live one moves.
  int previous = 0;
  ASSERT_TRUE(eventually([&] {
    const int now = rec::status()["durationMs"].get<int>();
    const bool fixed = now == 1000 && previous == 1000;
    previous = now;
    return fixed;
  }));
  asio::io_context& io = testing_support::test_io();
  io.restart();
  std::optional<base::Result<base::Json>> stopped;
  asio::co_spawn(io, rec::stop("user"),
                 [&](std::exception_ptr, base::Result<base::Json> r) { stopped = std::move(r); });
  asio::post(io, [&] { hold.reset(); });  // after the stop has been requested
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(stopped && stopped->has_value()) << (stopped ? stopped->error().code : "no answer");
  EXPECT_EQ((**stopped)["stopReason"], "max_seconds");
  EXPECT_EQ((**stopped)["durationMs"], 1000);
  EXPECT_EQ(rec::status()["lastFinished"], **stopped);
}

TEST_F(Recorder, LayerBackedWindowsAreDrawnByTheFastRenderer) {
  native_window();
  on_main([&] {
    window_->window->backing_scale_factor = 2;
    window_->content->layer = appkit::Layer{};
  });
  auto started = await_io(rec::start(options()));
  ASSERT_TRUE(started && started->has_value());
  // Frames are drawn at 1x (the limit is at most 1280) and scaled into the 2x video.
  EXPECT_EQ((**started)["pixelSize"], (base::Json{{"width", 400}, {"height", 200}}));
  EXPECT_EQ((**started)["scaleFactor"], 2.0);
  auto stopped = await_io(rec::stop("user"));
  ASSERT_TRUE(stopped && stopped->has_value());
  const std::string rgb = testing_support::decoded_frame(dir_ / "clip.mp4", 0);
  ASSERT_EQ(rgb.size(), 400u * 200 * 3);
  const std::size_t left = (100 * 400 + 100) * 3;
  const std::size_t right = (100 * 400 + 300) * 3;
  EXPECT_GT(static_cast<unsigned char>(rgb[left]), 200);
  EXPECT_LT(static_cast<unsigned char>(rgb[left + 1]), 60);
  EXPECT_NEAR(static_cast<unsigned char>(rgb[right + 1]), 238, 12);
}

}  // namespace
