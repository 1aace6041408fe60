// BackgroundMedia in a headless run: the class's checks, then the media fake's player state,
// its events, and the system's part played through the fake's actions. Its own executable: the
// fake switch is never cleared.
#include <gtest/gtest.h>

#include "src/fake/media.hpp"
#include "tests/src/media/media_fixture.hpp"

namespace quillmere::media::testing {
namespace {

constexpr const char* kFake = "quillmere-native/media";

class MediaFake : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    // The media fake does not set the switch; another fake does.
    ASSERT_TRUE(h.install("quillmere-native/push"));
    ASSERT_TRUE(h.install(kFake));
  }

  base::Result<Json> act(const std::string& method, std::vector<Json> args = {}) {
    return h.call_fake(kFake, method, std::move(args));
  }
  void ok(const char* fn, std::vector<Value> args = {}) {
    auto r = call(fn, std::move(args));
    ASSERT_TRUE(r) << fn << ": " << r.error().message;
  }
  void play(Json extra = Json::object(), const char* fn = "play") {
    Json req = {{"url", "https://media.example.com/a.m4a"}, {"kind", "audio"}};
    if (extra.is_object()) {
      req.update(extra);
    }
    ok(fn, {Value::from_json(req)});
    ASSERT_TRUE(next("state"));
  }
  Json state() { return *act("state"); }
  Json last(const std::string& name) {
    auto e = next(name);
    EXPECT_TRUE(e) << "no " << name << " event";
    return e.value_or(Json());
  }
};

TEST_F(MediaFake, PlayBuildsTheStateAndFunctionsChangeIt) {
  ok("play",
     {Value::from_json(Json{
         {"url", "https://media.example.com/a.m4a"}, {"kind", "video"}, {"sessionId", "s1"}})});
  const Json started = {{"backgroundAudio", true}, {"durationSec", 120}, {"playing", true},
                        {"positionSec", 0.0},      {"rate", 1.0},        {"sessionId", "s1"}};
  Json with_event = started;
  with_event["event"] = "state";
  EXPECT_EQ(last("state"), with_event);
  EXPECT_EQ(state(), started);

  ok("seek", {Value(3.5)});
  EXPECT_EQ(last("state")["positionSec"], 3.5);
  ok("setRate", {Value(2)});
  EXPECT_EQ(last("state")["rate"], 2);
  ok("pause");
  EXPECT_EQ(last("state")["playing"], false);
  ok("resume");
  EXPECT_EQ(last("state")["playing"], true);
  EXPECT_EQ(call("getState")->to_json(), state());
  EXPECT_EQ(call("updateNowPlaying", Json{{"title", "t"}})->to_json(), state())
      << "answers the state and changes nothing";
  EXPECT_TRUE(settle(0ms).empty()) << "getState and updateNowPlaying send nothing";
  ok("stop");
  Json closed = last("closed");
  EXPECT_EQ(closed["playing"], false);
  ok("deactivateSession");
  EXPECT_TRUE(next("closed"));
  EXPECT_EQ(*act("calls"), (Json{"play", "seek", "setRate", "pause", "resume", "getState",
                                 "updateNowPlaying", "stop", "deactivateSession"}));
}

TEST_F(MediaFake, ClassChecksStillRunFirst) {
  EXPECT_EQ(call("play", Json{{"url", "https://media.example.com/a"}, {"kind", "Audio"}}).error(),
            error("invalid_kind"));
  EXPECT_EQ(call("seek", {Value(-1)}).error(), error("bad_position"));
  EXPECT_EQ(call("setRate", {Value(5)}).error(), error("bad_rate"));
  EXPECT_EQ(*act("calls"), Json::array()) << "refused calls never reach the fake";
  // A local file needs no file and no data directory in a headless run.
  h.set_data_dir(std::nullopt);
  play({{"url", "${dataDir}/offline/absent.mp3"}, {"isLocalFile", true}});
  EXPECT_EQ(*act("calls"), Json{"play"});
}

TEST_F(MediaFake, StartDefaultsAndKeyByKeyWrites) {
  ok("pause");
  EXPECT_EQ(state(), (Json{{"playing", false}})) << "a null state takes only the key written";
  play({{"startAt", 7}, {"rate", "fast"}, {"backgroundAudio", "no"}}, "activateSession");
  EXPECT_EQ(state()["positionSec"], 7.0);
  EXPECT_EQ(state()["rate"], 1.0);
  EXPECT_EQ(state()["backgroundAudio"], true);
  EXPECT_TRUE(state()["sessionId"].is_null());
}

TEST_F(MediaFake, BackgroundWithoutBackgroundAudio) {
  play({{"backgroundAudio", false}});
  ASSERT_TRUE(act("background"));
  Json e = last("state");
  EXPECT_EQ(e["playing"], false);
  EXPECT_EQ(e["detached"], false);
  EXPECT_EQ(call("resume").error(), error("foreground_only"));
  EXPECT_EQ(call("play", Json{{"url", "https://media.example.com/a"},
                              {"kind", "audio"},
                              {"backgroundAudio", false}})
                .error(),
            error("foreground_only"));
  EXPECT_EQ(state()["playing"], false) << "a refused action changes nothing";
  ASSERT_TRUE(act("remoteCommand", {"play"}));
  EXPECT_TRUE(settle(0ms).empty()) << "remote commands are ignored without background audio";
  ASSERT_TRUE(act("foreground"));
  EXPECT_EQ(last("state")["detached"], false);
  ok("resume");
  EXPECT_EQ(last("state")["playing"], true);
  EXPECT_EQ(*act("calls"), (Json{"play", "resume", "play", "resume"}));
}

TEST_F(MediaFake, BackgroundAudioKeepsPlaying) {
  play();
  ASSERT_TRUE(act("background"));
  Json e = last("state");
  EXPECT_EQ(e["playing"], true);
  EXPECT_EQ(e["detached"], true);
  ok("resume");
  EXPECT_TRUE(next("state"));
}

TEST_F(MediaFake, InterruptionsResumeOnlyWhatWasPlaying) {
  play();
  ASSERT_TRUE(act("interruptionBegan"));
  EXPECT_EQ(last("state")["playing"], false);
  ASSERT_TRUE(act("interruptionEnded"));
  EXPECT_EQ(last("state")["playing"], true);

  ok("pause");
  ASSERT_TRUE(act("interruptionBegan"));
  ASSERT_TRUE(act("interruptionEnded"));
  EXPECT_EQ(state()["playing"], false);

  // In the background without background audio the end of an interruption does not resume.
  play({{"backgroundAudio", false}});
  ASSERT_TRUE(act("interruptionBegan"));
  ASSERT_TRUE(act("background"));
  ASSERT_TRUE(act("interruptionEnded"));
  EXPECT_EQ(state()["playing"], false);
}

TEST_F(MediaFake, RemoteCommands) {
  play({}, "activateSession");
  ASSERT_TRUE(act("remoteCommand", {"pause"}));
  Json e = last("remoteCommand");
  EXPECT_EQ(e["command"], "pause");
  EXPECT_EQ(e["playing"], true) << "an active session only reports the command";

  play();
  ASSERT_TRUE(act("remoteCommand", {"pause"}));
  EXPECT_EQ(last("remoteCommand")["playing"], false);
  ASSERT_TRUE(act("remoteCommand", {"play"}));
  EXPECT_EQ(last("remoteCommand")["playing"], true);
  EXPECT_EQ(act("remoteCommand", {"seek"}).error().code, "position");
  ASSERT_TRUE(act("remoteCommand", {"seek", 42}));
  EXPECT_EQ(last("remoteCommand")["positionSec"], 42);
  ASSERT_TRUE(act("remoteCommand", {"skip"}));
  EXPECT_EQ(last("remoteCommand")["command"], "skip");
  ASSERT_TRUE(act("remoteCommand"));
  EXPECT_TRUE(last("remoteCommand")["command"].is_null());
  EXPECT_TRUE(settle(0ms).empty()) << "the failed seek sent nothing";
}

TEST_F(MediaFake, SystemEventsAndErrors) {
  play();
  EXPECT_EQ(act("progress").error().code, "position");
  ASSERT_TRUE(act("progress", {12.5}));
  EXPECT_EQ(last("progress")["positionSec"], 12.5);
  for (const char* name : {"ended", "error", "closed"}) {
    SCOPED_TRACE(name);
    ok("resume");
    ASSERT_TRUE(next("state"));
    ASSERT_TRUE(act(name));
    EXPECT_EQ(last(name)["playing"], false);
  }
  EXPECT_EQ(act("Ended").error().code, "unknown media event");
  EXPECT_EQ(fake::media("skip", nullptr).error().code, "unknown media action");
  EXPECT_EQ(act("calls")->back(), "skip") << "the hook records even what it refuses";

  ASSERT_TRUE(h.install(kFake));
  EXPECT_EQ(*act("calls"), Json::array());
  EXPECT_TRUE(state().is_null());
}

}  // namespace
}  // namespace quillmere::media::testing
