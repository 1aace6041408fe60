// The framework's presence is looked up once per process and kept once found, so each case
// here runs in a process of its own (as ctest runs them) before any capture has started.

#include <gtest/gtest.h>

#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/synthetic_screen.hpp"
#include "src/remote_desktop/host/capture.hpp"

namespace quillmere::remote_desktop::host {
namespace {

namespace sc = mac::screen_capture;

base::Result<std::unique_ptr<Capture>> start_on_synthetic_display() {
  auto screen = std::make_shared<sc::SyntheticScreen>();
  screen->add_display(sc::DisplayDescription{3, "synthetic", {0, 0, 64, 48}, 64, 48, true});
  sc::set_screen_source(screen);
  return Capture::start(
      3, Capture::Clock::now(), [](FrameOrError) {}, [] { return true; });
}

TEST(CaptureUnavailable, WithoutTheFramework) {
  sc::testing::set_framework_absent(true);
  auto capture = start_on_synthetic_display();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().code, "screen_capture_unavailable");
}

TEST(CaptureUnavailable, WithoutTheFrameStatusKey) {
  sc::testing::set_constant_absent("SCStreamFrameInfoStatus", true);
  auto capture = start_on_synthetic_display();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().code, "screen_capture_unavailable");
}

TEST(CaptureUnavailable, WithoutEachClass) {
  for (const char* name :
       {"SCShareableContent", "SCContentFilter", "SCStreamConfiguration", "SCStream"}) {
    SCOPED_TRACE(name);
    sc::testing::set_class_absent(name, true);
    auto capture = start_on_synthetic_display();
    sc::testing::set_class_absent(name, false);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().code, "screen_capture_unavailable");
  }
  EXPECT_TRUE(start_on_synthetic_display());
}

}  // namespace
}  // namespace quillmere::remote_desktop::host
