#include "platform/webrtc/srtp/replay_window.hpp"

#include <gtest/gtest.h>

namespace webrtc::srtp {
namespace {

TEST(ReplayWindow, AcceptsEachIndexOnceInsideTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.check(1000));
  w.accept(1000);
  struct Step {
    std::uint64_t index;
    bool fresh;
  } steps[] = {
      {1000, false},                           // duplicate
      {999, true},                             // late but inside
      {1000 - ReplayWindow::kSize + 1, true},  // oldest still inside
      {1000 - ReplayWindow::kSize, false},     // just outside
      {1200, true},                            // jump ahead beyond the window
      {1000, false},                           // now too old
      {1199, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.index);
    EXPECT_EQ(w.check(s.index), s.fresh);
    if (s.fresh) {
      w.accept(s.index);
    }
  }
  EXPECT_FALSE(w.check(1199));
}

}  // namespace
}  // namespace webrtc::srtp
