// The loopback session and its hooks outside fake mode, and the keyframe gate on real units.
#include "src/remote_desktop/viewer/fake_viewer/loopback.hpp"

#include <gtest/gtest.h>

#include "src/fake/switch.hpp"
#include "src/remote_desktop/viewer/contract/pending.hpp"

namespace quillmere::remote_desktop::viewer::fake_viewer {
namespace {

EncodedFrame unit(base::Bytes bytes) {
  return EncodedFrame{std::move(bytes), 1, 1280, 720, false};
}

TEST(Loopback, RegisteringNeedsTheFakeSwitch) {
  ASSERT_FALSE(fake::enabled());
  EXPECT_EQ(register_session("s", "d").error().code, "invalid_viewer_binding");
  EXPECT_FALSE(ViewerSessionRegistry::contains("s"));
  {
    std::lock_guard lock(LOG().mutex);
    EXPECT_TRUE(LOG().log.awaiting_keyframe);
    LOG().log.use_transport = true;
  }
  EXPECT_TRUE(register_session("s", "d"));
  EXPECT_FALSE(ViewerSessionRegistry::contains("s"));
}

TEST(Loopback, KeyframeGate) {
  {
    std::lock_guard lock(LOG().mutex);
    LOG().log = Log{};
    LOG().log.awaiting_keyframe = true;
  }
  struct Step {
    const char* name;
    base::Bytes bytes;
    bool accepted;
    std::uint64_t frames;
  };
  const Step steps[] = {
      {"parameter sets only", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 1}, true, 0},
      {"delta first", {0, 0, 1, 0x41, 2}, false, 0},
      {"idr", {0, 0, 1, 0x65, 2}, true, 1},
      {"delta after idr", {0, 0, 1, 0x41, 2}, true, 2},
      {"unparsable", {}, false, 2},
      {"delta after a bad unit", {0, 0, 1, 0x41, 2}, false, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(frame(unit(step.bytes)), step.accepted);
    std::lock_guard lock(LOG().mutex);
    EXPECT_EQ(LOG().log.frames, step.frames);
  }
}

TEST(Loopback, RecordsWhatTheViewerSends) {
  {
    std::lock_guard lock(LOG().mutex);
    LOG().log = Log{};
  }
  Loopback loopback;
  EXPECT_EQ(loopback.send_video({}).error().code, "viewer_only");
  EXPECT_EQ(loopback.send_displays({}).error().code, "remote_session_not_implemented");
  EXPECT_TRUE(loopback.send_input(ReleaseAll{}));
  EXPECT_TRUE(loopback.send_input(Text{"x"}));
  EXPECT_TRUE(loopback.send_control(End{"bye"}));
  EXPECT_TRUE(loopback.request_keyframe());
  loopback.close("bye");
  displays(3);
  std::lock_guard lock(LOG().mutex);
  const auto& log = LOG().log;
  EXPECT_EQ(log.releases, 1u);
  EXPECT_EQ(log.inputs, 1u);
  EXPECT_EQ(log.controls, std::vector<std::string>{"End { reason: \"bye\" }"});
  EXPECT_EQ(log.keyframes_requested, 1u);
  EXPECT_EQ(log.displays, 3u);
  EXPECT_TRUE(log.closed);
}

TEST(PendingBindings, InsertTwiceKeepsTheFirst) {
  auto first = std::shared_ptr<RemoteSession>(std::make_shared<Loopback>());
  ASSERT_TRUE(ViewerSessionRegistry::insert("dup", "d1", Source(first)));
  EXPECT_EQ(ViewerSessionRegistry::insert("dup", "d2", Source(std::shared_ptr<RemoteSession>()))
                .error()
                .code,
            "duplicate_session");
  EXPECT_EQ(ViewerSessionRegistry::take("dup", "d2").error().code, "invalid_viewer_binding");
  auto taken = ViewerSessionRegistry::take("dup", "d1");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(std::get<std::shared_ptr<RemoteSession>>(**taken), first);
  EXPECT_FALSE(ViewerSessionRegistry::contains("dup"));
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer::fake_viewer
