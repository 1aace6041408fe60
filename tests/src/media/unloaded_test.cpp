// BackgroundMedia in a process whose media frameworks cannot be opened: the first load decides
// for the whole process.
#include <gtest/gtest.h>

#include "platform/mac/av/frameworks.hpp"
#include "tests/src/media/media_fixture.hpp"

namespace quillmere::media::testing {
namespace {

namespace av = mac::av;

TEST_F(MediaFixture, FrameworkMissingIsFinal) {
  av::testing::set_framework_absent(av::kAVKitPath, true);
  const Json req = {{"url", "https://media.example.com/a.m4a"}, {"kind", "audio"}};
  EXPECT_EQ(call("play", req).error(), error("media_unavailable"));
  EXPECT_EQ(call("activateSession", Json(5)).error(), error("media_unavailable"))
      << "loading is checked before the arguments";
  av::testing::set_framework_absent(av::kAVKitPath, false);
  EXPECT_EQ(call("play", req).error(), error("media_unavailable"));
  EXPECT_EQ(call("activateSession", Json::object()).error(), error("media_unavailable"));
  EXPECT_EQ(call("getState")->to_json(), (Json{{"playing", false}}));
}

}  // namespace
}  // namespace quillmere::media::testing
