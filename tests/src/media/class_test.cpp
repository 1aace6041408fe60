// BackgroundMedia in real mode without playback: the function table, the engine-thread checks
// and their order, the actions that need no player, the media-time rules, and missing classes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/mac/av/frameworks.hpp"
#include "src/media/apple_media.hpp"
#include "src/media/media_time.hpp"
#include "src/media/session.hpp"
#include "tests/src/media/media_fixture.hpp"

namespace quillmere::media::testing {
namespace {

namespace fs = std::filesystem;
namespace av = mac::av;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class MediaClass : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    data_ = fs::path(::testing::TempDir()) / ("media-class-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_ / "offline" / "sub");
    h.set_data_dir(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  fs::path data_;
};

TEST_F(MediaClass, FunctionTableAndArgumentErrors) {
  EXPECT_EQ(h.import("quillmere-native", "BackgroundMedia"),
            (std::vector<std::string>{"play", "pause", "resume", "seek", "setRate", "stop",
                                      "getState", "activateSession", "updateNowPlaying",
                                      "deactivateSession", "onEvent"}));
  struct Case {
    const char* fn;
    Value arg;
    const char* prefix;
  } const cases[] = {
      {"seek", Value("1"), "BackgroundMedia.seek: `positionSec`: "},
      {"setRate", Value(true), "BackgroundMedia.setRate: `rate`: "},
      {"onEvent", Value(1), "BackgroundMedia.onEvent: `listener`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    auto r = call(c.fn, {c.arg});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CallError::Kind::type_error);
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

TEST_F(MediaClass, PlayChecksInOrder) {
  const Json https = "https://media.example.com/a.m4a";
  struct Case {
    const char* name;
    Json req;
    const char* code;
  } const cases[] = {
      {"not an object", 5, "missing_url"},
      {"no url", {{"kind", "Audio"}}, "missing_url"},
      {"url not a string", {{"url", 5}, {"kind", "audio"}}, "missing_url"},
      {"http to a public host",
       {{"url", "http://media.example.com/a"}, {"kind", "Audio"}},
       "invalid_url"},
      {"loopback http", {{"url", "http://127.0.0.1:8080/a"}, {"kind", "audio"}}, "invalid_url"},
      {"capital kind", {{"url", https}, {"kind", "Audio"}}, "invalid_kind"},
      {"no kind", {{"url", https}, {"headers", nullptr}}, "invalid_kind"},
      {"null headers", {{"url", https}, {"kind", "audio"}, {"headers", nullptr}}, "bad_headers"},
      {"forbidden header",
       {{"url", https}, {"kind", "video"}, {"headers", {{"Host", "h"}}}},
       "bad_headers"},
      {"number header",
       {{"url", https}, {"kind", "audio"}, {"headers", {{"X-A", 1}}}},
       "bad_headers"},
      {"missing local file",
       {{"url", "${dataDir}/offline/none.wav"}, {"isLocalFile", true}, {"kind", "Audio"}},
       "missing_file"},
      {"directory",
       {{"url", "${dataDir}/offline/sub"}, {"isLocalFile", true}, {"kind", "audio"}},
       "missing_file"},
      {"storage root",
       {{"url", "${dataDir}/offline"}, {"isLocalFile", true}, {"kind", "audio"}},
       "invalid_path"},
      {"outside the storage",
       {{"url", "/etc/hosts"}, {"isLocalFile", true}, {"kind", "audio"}},
       "invalid_path"},
      {"dot-dot",
       {{"url", "${dataDir}/offline/../x"}, {"isLocalFile", true}, {"kind", "audio"}},
       "invalid_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("play", c.req).error(), error(c.code));
  }
  h.set_data_dir(std::nullopt);
  EXPECT_EQ(
      call("play",
           Json{{"url", "${dataDir}/offline/a.wav"}, {"isLocalFile", true}, {"kind", "audio"}})
          .error(),
      error("no_storage"));
  EXPECT_TRUE(settle(0ms).empty());
}

TEST_F(MediaClass, PositionAndRateChecks) {
  // Values that pass the checks reach the dispatcher, which has no playback.
  struct Case {
    const char* fn;
    double value;
    const char* code;
  } const cases[] = {
      {"seek", -1, "bad_position"},    {"seek", kNaN, "bad_position"},
      {"seek", kInf, "bad_position"},  {"seek", 0, "no_session"},
      {"seek", -0.0, "no_session"},    {"seek", 1e300, "no_session"},
      {"setRate", 0, "bad_rate"},      {"setRate", 4.5, "bad_rate"},
      {"setRate", -1, "bad_rate"},     {"setRate", kNaN, "bad_rate"},
      {"setRate", kInf, "bad_rate"},   {"setRate", 4, "no_session"},
      {"setRate", 0.01, "no_session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.value));
    EXPECT_EQ(call(c.fn, {Value(c.value)}).error(), error(c.code));
  }
}

TEST_F(MediaClass, ActionsWithoutPlayback) {
  EXPECT_EQ(call("pause").error(), error("no_session"));
  EXPECT_EQ(call("resume").error(), error("no_session"));
  EXPECT_EQ(call("updateNowPlaying", Json::object()).error(), error("no_session"));
  EXPECT_EQ(call("updateNowPlaying", Json(5)).error(), error("no_session"));
  EXPECT_EQ(call("getState")->to_json(), (Json{{"playing", false}}));
  EXPECT_TRUE(call("stop")->to_json().is_null());
  EXPECT_TRUE(call("deactivateSession")->to_json().is_null());
  EXPECT_EQ(call("activateSession", Json::object()).error(), error("unsupported"));
  EXPECT_EQ(call("activateSession", Json(5)).error(), error("invalid_request"));
  EXPECT_TRUE(settle(200ms).empty()) << "nothing playing, nothing to report";
}

TEST_F(MediaClass, InstallingOnlyTheMediaFakeKeepsTheRealPlayer) {
  ASSERT_TRUE(h.install("quillmere-native/media"));
  EXPECT_EQ(call("getState")->to_json(), (Json{{"playing", false}}));
  EXPECT_EQ(*h.call_fake("quillmere-native/media", "calls", {}), Json::array());
}

TEST_F(MediaClass, DispatcherRefusalsBeforeAnyPlayer) {
  const Json https = "https://media.example.com/a.m4a";
  struct Case {
    const char* name;
    Json args;
    const char* code;
  } const cases[] = {
      {"not an object", Json::array({1}), "invalid_request"},
      {"url not a string", {{"url", 5}}, "invalid_url"},
      {"url the parser refuses",
       {{"url", "https://media.example.com/caf\u00e9"}, {"kind", "audio"}},
       "invalid_url"},
      {"header value not a string", {{"url", https}, {"headers", {{"X-A", 1}}}}, "invalid_headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apple_media::run("play", c.args).error().code, c.code);
    EXPECT_FALSE(apple_media::current_session_id());
  }
  // Through the class: the URL rule lets the text through, the URL parser does not.
  EXPECT_EQ(
      call("play", Json{{"url", "https://media.example.com/caf\u00e9"}, {"kind", "audio"}}).error(),
      error("invalid_url"));
}

TEST_F(MediaClass, MissingClassesMakeMediaUnavailable) {
  const Json plain = {{"url", "https://media.example.com/a.m4a"}, {"kind", "audio"}};
  Json with_headers = plain;
  with_headers["headers"] = {{"X-Token", "t"}};
  struct Case {
    const char* cls;
    Json req;
  } const cases[] = {
      {"AVPlayer", plain},
      {"AVURLAsset", with_headers},
      {"AVPlayerItem", with_headers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    av::testing::set_class_absent(c.cls, true);
    EXPECT_EQ(call("play", c.req).error(), error("media_unavailable"));
    av::testing::set_class_absent(c.cls, false);
    EXPECT_EQ(call("getState")->to_json(), (Json{{"playing", false}}));
  }
  EXPECT_TRUE(settle(0ms).empty());
}

TEST(MediaTime, SecondsToTimeSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double seconds;
    std::int64_t value;
  } const cases[] = {
      {12.5, 7500},
      {0, 0},
      {-3, 0},
      {kNaN, 0},
      {0.75, 450},
      {1e300, kMax},
      {kInf, kMax},
      {std::numeric_limits<double>::max(), kMax},
      // The last double whose product stays below 2^63, and the first that does not.
      {15372286728091292.0, 9223372036854774784},
      {15372286728091294.0, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(apple_media::seconds_to_time(c.seconds), av::Time::make(c.value, 600));
  }
}

TEST(MediaTime, TimeToSecondsNeedsAValidFiniteTime) {
  using av::Time;
  struct Case {
    Time time;
    double seconds;
  } const cases[] = {
      {Time::make(7500, 600), 12.5},
      {Time::make(-600, 600), 0},
      {Time::make(600, 0), 0},
      {Time::make(600, -600), 0},
      {Time::indefinite(), 0},
      {Time{600, 600, Time::kValid | Time::kPositiveInfinity, 0}, 0},
      {Time{600, 600, Time::kValid | Time::kNegativeInfinity, 0}, 0},
      {Time{600, 600, 0, 0}, 0},
      {Time{900, 600, Time::kValid | Time::kHasBeenRounded, 0}, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.value);
    EXPECT_EQ(apple_media::time_to_seconds(c.time), c.seconds);
  }
  EXPECT_EQ(apple_media::player_rate(1e300), std::numeric_limits<float>::max());
  EXPECT_EQ(apple_media::player_rate(-1e300), -std::numeric_limits<float>::max());
  EXPECT_EQ(apple_media::player_rate(1.5), 1.5f);
  EXPECT_TRUE(std::isnan(apple_media::player_rate(kNaN)));
}

}  // namespace
}  // namespace quillmere::media::testing
