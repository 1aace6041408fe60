// BackgroundMedia playing for real through libmpv (null audio and video outputs): WAV files
// written into the offline storage, and the same served over HTTPS by a loopback server that
// checks the request headers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/mac/av/frameworks.hpp"
#include "platform/mac/av/notification_center.hpp"
#include "platform/mac/av/player.hpp"
#include "platform/mac/av/window.hpp"
#include "src/media/apple_media.hpp"
#include "src/media/session.hpp"
#include "tests/platform/mac/av/wav.hpp"
#include "tests/src/media/media_fixture.hpp"
#include "tests/support/listen_in_background.hpp"

namespace quillmere::media::testing {
namespace {

namespace fs = std::filesystem;
namespace av = mac::av;
using av::testing::wav_bytes;
using av::testing::write_file;

class MediaPlayback : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    data_ = fs::path(::testing::TempDir()) /
            ("media-play-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(data_);
    fs::create_directories(data_ / "offline");
    h.set_data_dir(data_);
    av::set_player_settings({"null", "null", std::nullopt});
  }
  void TearDown() override {
    (void)call("stop");
    fs::remove_all(data_);
  }

  // Writes a tone of `seconds` into the offline storage and returns its request.
  Json local(const std::string& name, double seconds, Json extra = Json::object()) {
    write_file(data_ / "offline" / name, wav_bytes(seconds));
    Json req = {{"url", "${dataDir}/offline/" + name}, {"isLocalFile", true}, {"kind", "audio"}};
    req.update(extra);
    return req;
  }
  void play(const Json& req) {
    auto r = call("play", req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->to_json().is_null());
  }
  Json state() { return call("getState")->to_json(); }
  static bool has(const std::vector<Json>& events, const std::string& name) {
    return std::any_of(events.begin(), events.end(),
                       [&](const Json& e) { return e["event"] == name; });
  }

  fs::path data_;
};

TEST_F(MediaPlayback, LocalFilePlaysToTheEnd) {
  play(local("tone.wav", 1.5,
             {{"sessionId", {{"k", 1}}}, {"artworkUrl", "https://art.example.com/a.png"}}));
  auto started = next("state");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["sessionId"], (Json{{"k", 1}}));
  EXPECT_EQ((*started)["rate"], 1.0);
  EXPECT_EQ((*started)["playing"], true);

  auto ended = next("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["sessionId"], (Json{{"k", 1}}));
  EXPECT_EQ((*ended)["durationSec"], 1.5);
  EXPECT_EQ((*ended)["playing"], false);
  EXPECT_GE((*ended)["positionSec"].get<double>(), 1.4);
  EXPECT_EQ(state(), (Json{{"playing", false}}));
}

TEST_F(MediaPlayback, SeekRatePauseAndProgress) {
  play(local("long.wav", 60, {{"startAt", 5}, {"rate", 2}, {"sessionId", "s"}}));
  ASSERT_EQ(next("state").value_or(Json())["rate"], 2.0);
  auto jumped = next("state", [](const Json& e) { return e.contains("seeked"); });
  ASSERT_TRUE(jumped) << "the start position is a seek";
  EXPECT_EQ((*jumped)["seeked"], true);
  EXPECT_GE((*jumped)["positionSec"].get<double>(), 5.0);
  auto progress = next("progress");
  ASSERT_TRUE(progress);
  EXPECT_GT((*progress)["positionSec"].get<double>(), 5.0);
  EXPECT_EQ((*progress)["durationSec"], 60.0);

  // Extra ticks right after a progress event send no second one within the second.
  const auto id = apple_media::current_session_id();
  ASSERT_TRUE(id);
  apple_media::tick(*id);
  apple_media::tick(*id);
  EXPECT_FALSE(has(settle(0ms), "progress"));

  ASSERT_TRUE(call("seek", {Value(15)}));
  jumped = next("state", [](const Json& e) { return e.contains("seeked"); });
  ASSERT_TRUE(jumped);
  EXPECT_GE((*jumped)["positionSec"].get<double>(), 15.0);
  EXPECT_LT((*jumped)["positionSec"].get<double>(), 20.0);

  ASSERT_TRUE(call("setRate", {Value(4)}));
  EXPECT_TRUE(next("state", [](const Json& e) { return e["rate"] == 4.0; }));

  ASSERT_TRUE(call("pause"));
  EXPECT_TRUE(next("state", [](const Json& e) { return e["playing"] == false; }));
  const auto quiet = settle(2500ms);
  EXPECT_FALSE(has(quiet, "progress"));
  EXPECT_FALSE(has(quiet, "state")) << "the tick saw no change";
  const Json paused = state();
  EXPECT_EQ(paused["playing"], false);
  EXPECT_EQ(paused["sessionId"], "s");

  ASSERT_TRUE(call("resume"));
  auto resumed = next("state");
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["playing"], true);
  EXPECT_EQ((*resumed)["rate"], 4.0);
  EXPECT_TRUE(next("progress"));

  ASSERT_TRUE(call("stop"));
  EXPECT_TRUE(next("closed"));
  EXPECT_EQ(state(), (Json{{"playing", false}}));
}

TEST_F(MediaPlayback, VideoWindowsReplacementAndClosing) {
  play(local("a.wav", 60, {{"kind", "video"}, {"title", "First"}, {"sessionId", "a"}}));
  ASSERT_TRUE(next("state"));
  auto windows = av::Window::ordered_windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto first = windows.front();
  EXPECT_EQ(first->frame(), (av::Rect{560, 315, 800, 450}));
  EXPECT_EQ(first->style_mask(), 15u);
  EXPECT_EQ(first->backing(), av::Backing::buffered);
  EXPECT_FALSE(first->deferred());
  EXPECT_FALSE(first->released_when_closed());
  EXPECT_EQ(first->title(), "First");
  EXPECT_TRUE(first->is_key());
  ASSERT_TRUE(first->content_view());
  EXPECT_TRUE(first->content_view()->player());

  ASSERT_TRUE(call("updateNowPlaying", Json{{"title", "Renamed"}, {"rate", 3}}));
  EXPECT_EQ(next("state").value_or(Json())["rate"], 3.0);
  EXPECT_EQ(first->title(), "First") << "the title is set when the window opens";

  // A second play ends the first without "closed"; no window without the video UI.
  play(local("b.wav", 60, {{"kind", "video"}, {"showVideoUi", false}, {"sessionId", "b"}}));
  auto second = next("state");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["sessionId"], "b");
  EXPECT_FALSE(first->is_visible());
  EXPECT_TRUE(av::Window::ordered_windows().empty());

  // The user closes the window: one "closed", and nothing plays.
  play(local("c.wav", 60, {{"kind", "video"}, {"showVideoUi", nullptr}, {"sessionId", "c"}}));
  ASSERT_TRUE(next("state"));
  ASSERT_EQ(av::Window::ordered_windows().size(), 1u);
  av::Window::ordered_windows().front()->perform_close();
  EXPECT_EQ(next("closed").value_or(Json())["sessionId"], "c");
  EXPECT_EQ(state(), (Json{{"playing", false}}));

  // "stop" closes the window itself, without a second "closed".
  play(local("d.wav", 60, {{"kind", "video"}, {"sessionId", "d"}}));
  ASSERT_TRUE(next("state"));
  const auto fourth = av::Window::ordered_windows().front();
  ASSERT_TRUE(call("stop"));
  EXPECT_EQ(next("closed").value_or(Json())["sessionId"], "d");
  EXPECT_FALSE(fourth->is_visible());
  const auto later = settle(300ms);
  EXPECT_FALSE(has(later, "closed"));
  EXPECT_FALSE(has(later, "state"));
}

TEST_F(MediaPlayback, FailureDuringPlaybackEndsTheSession) {
  play(local("v.wav", 60, {{"kind", "video"}, {"sessionId", "v"}}));
  ASSERT_TRUE(next("state"));
  const auto window = av::Window::ordered_windows().front();
  const auto item = window->content_view()->player()->current_item();
  // What the player posts when playback that had started breaks off.
  av::NotificationCenter::default_center().post(av::kPlayerItemFailedToPlayToEndTime, item.get());
  auto failed = next("error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["code"], "playback_failed");
  EXPECT_EQ((*failed)["sessionId"], "v");
  EXPECT_FALSE(window->is_visible());
  EXPECT_TRUE(settle(300ms).empty()) << "no \"closed\" for the window the session closed";
  EXPECT_EQ(state(), (Json{{"playing", false}}));
}

TEST_F(MediaPlayback, MissingPlayerViewFailsTheVideoStart) {
  av::testing::set_class_absent("AVPlayerView", true);
  EXPECT_EQ(call("play", local("v.wav", 5, {{"kind", "video"}})).error(),
            error("media_unavailable"));
  av::testing::set_class_absent("AVPlayerView", false);
  EXPECT_TRUE(av::Window::ordered_windows().empty());
  EXPECT_EQ(state(), (Json{{"playing", false}}));
  // An audio session does not need the view.
  av::testing::set_class_absent("AVPlayerView", true);
  play(local("a.wav", 5));
  av::testing::set_class_absent("AVPlayerView", false);
  EXPECT_TRUE(next("state"));
}

TEST_F(MediaPlayback, EndOfAReplacedPlaybackIsNotReported) {
  play(local("short.wav", 0.5, {{"sessionId", "short"}}));
  ASSERT_TRUE(next("state"));
  play(local("long.wav", 60, {{"sessionId", "long"}}));
  ASSERT_TRUE(next("state"));
  const auto after = settle(1500ms);
  EXPECT_FALSE(has(after, "ended"));
  EXPECT_FALSE(has(after, "closed"));
  EXPECT_EQ(state()["sessionId"], "long");
}

TEST_F(MediaPlayback, CorruptFileReportsPlaybackFailed) {
  write_file(data_ / "offline" / "bad.wav", std::string(8192, '\x5a'));
  play({{"url", "${dataDir}/offline/bad.wav"},
        {"isLocalFile", true},
        {"kind", "audio"},
        {"sessionId", "bad"}});
  auto failed = next("error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["code"], "playback_failed");
  EXPECT_EQ((*failed)["sessionId"], "bad");
  EXPECT_EQ(state(), (Json{{"playing", false}}));
  EXPECT_FALSE(has(settle(1200ms), "error")) << "reported once";
}

// A loopback HTTPS server with a throw-away CA, serving a tone only to requests that carry
// the expected header fields.
class HttpsStream : public MediaPlayback {
 protected:
  void SetUp() override {
    MediaPlayback::SetUp();
    const fs::path pki = data_ / "pki";
    fs::create_directories(pki);
    const std::string d = pki.string();
    const std::string script =
        "set -e; cd '" + d +
        "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 1 -subj /CN=media-test-ca; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out "
        "srv.csr -subj /CN=127.0.0.1; "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext; "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 1 -extfile ext";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    av::set_player_settings({"null", "null", pki / "ca.pem"});

    server_ =
        std::make_unique<httplib::SSLServer>((d + "/srv.pem").c_str(), (d + "/srv.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/tone.wav", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        tokens_.push_back(req.get_header_value("X-Token"));
        auth_.push_back(req.get_header_value("Authorization"));
      }
      if (req.get_header_value("X-Token") != "secret, with comma" ||
          req.get_header_value("Authorization") != "Bearer abc") {
        res.status = 403;
        return;
      }
      res.set_content(tone_, "audio/wav");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = testing_support::listen_in_background(*server_);
  }
  void TearDown() override {
    MediaPlayback::TearDown();
    if (server_) {
      server_->stop();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    av::set_player_settings({"null", "null", std::nullopt});
  }

  Json request(const std::string& token) {
    return {{"url", "https://127.0.0.1:" + std::to_string(port_) + "/tone.wav"},
            {"kind", "audio"},
            {"headers", {{"X-Token", token}, {"Authorization", "Bearer abc"}}}};
  }

  std::string tone_ = wav_bytes(1.5);
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> tokens_;  // guarded by mutex_
  std::vector<std::string> auth_;    // guarded by mutex_
};

TEST_F(HttpsStream, PlaysWithItsHeaderFields) {
  play(request("secret, with comma"));
  ASSERT_TRUE(next("state"));
  auto ended = next("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["durationSec"], 1.5);
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(tokens_.empty());
  EXPECT_EQ(tokens_.front(), "secret, with comma");
  EXPECT_EQ(auth_.front(), "Bearer abc");
}

TEST_F(HttpsStream, RefusedRequestReportsPlaybackFailed) {
  play(request("wrong"));
  auto failed = next("error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["code"], "playback_failed");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(tokens_.front(), "wrong");
}

TEST_F(HttpsStream, UntrustedServerReportsPlaybackFailed) {
  av::set_player_settings({"null", "null", std::nullopt});  // the system store only
  play(request("secret, with comma"));
  auto failed = next("error");
  ASSERT_TRUE(failed);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(tokens_.empty()) << "no request went out over the unverified connection";
}

}  // namespace
}  // namespace quillmere::media::testing
