#include "src/apple_record/encoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/mac/appkit/render.hpp"
#include "src/apple_record/mp4_writer.hpp"
#include "tests/src/apple_control/ui_fixture.hpp"
#include "tests/src/apple_record/record_support.hpp"

namespace ac = quillmere::apple_control;
namespace rec = quillmere::apple_record;

namespace {

TEST(VideoSize, EvenAndAtLeastTwo) {
  struct Case {
    double lw, lh, scale;
    std::uint32_t max_width, width, height;
  };
  const std::vector<Case> cases = {
      {801.5, 600.2, 2, 1280, 1280, 958},
      {1, 1, 1, 1280, 2, 2},
      {1, 1, 2, 1280, 2, 2},
      {200, 100, 1, 1280, 200, 100},
      {333, 111, 1, 1280, 332, 110},
      {3000, 1000, 2, 3840, 3840, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lw) + "x" + std::to_string(c.lh));
    const auto size = rec::video_size({std::nullopt, c.lw, c.lh, c.scale}, c.max_width);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
}

TEST(Pts, NearestSixHundredth) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(rec::to_pts(nanoseconds(0)), 0);
  EXPECT_EQ(rec::to_pts(nanoseconds(1'000'000'000)), 600);
  EXPECT_EQ(rec::to_pts(nanoseconds(833'333)), 0);    // just under half a tick
  EXPECT_EQ(rec::to_pts(nanoseconds(2'500'000)), 2);  // 1.5 ticks: away from zero
}

appkit::BitmapRef solid(int w, int h, appkit::Color c) {
  appkit::View v(appkit::ViewKind::plain, {0, 0, static_cast<double>(w), static_cast<double>(h)});
  v.background = c;
  return appkit::render(v, v.bounds(), 1, appkit::APPEARANCE_LIGHT);
}

TEST(Mp4Writer, LaterFramesOfAnotherShapeAreLetterboxed) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-mp4-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "box.mp4";
  auto writer = rec::Mp4Writer::open(file.string(), 200, 100, 30);
  ASSERT_TRUE(writer.has_value()) << writer.error().code;
  ASSERT_TRUE((*writer)->append(*solid(200, 100, {1, 0, 0, 1}), 0));
  ASSERT_TRUE((*writer)->append(*solid(100, 100, {0, 1, 0, 1}), 20));
  ASSERT_TRUE((*writer)->finish(60));
  EXPECT_EQ((*writer)->status(), rec::Mp4Writer::Status::completed);

  base::Json p = testing_support::probe(file);
  EXPECT_EQ(p["streams"][0]["nb_read_frames"], "2");
  EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 0.1, 0.01);
  const std::string rgb = testing_support::decoded_frame(file, 1);
  ASSERT_EQ(rgb.size(), 200u * 100 * 3);
  auto at = [&](int x, int y, int ch) {
    return static_cast<unsigned char>(rgb[(y * 200 + x) * 3 + ch]);
  };
  EXPECT_GT(at(100, 50, 1), 200);  // green in the middle, not stretched
  EXPECT_LT(at(10, 50, 1), 30);    // black bars at the sides
  EXPECT_LT(at(10, 50, 0), 30);
  std::filesystem::remove_all(dir);
}

TEST(Encoder, PresentationTimesNeverRepeat) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-enc-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  quillmere::control::Roots roots{dir / "state", "/tmp"};
  auto output = quillmere::control::RecordingOutput::prepare(roots, dir / "e.mp4");
  ASSERT_TRUE(output.has_value());
  auto encoder = rec::Encoder::create(std::move(*output), {std::nullopt, 64, 32, 1}, 30, 1280);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().code;
  auto frame = solid(64, 32, {0, 0, 1, 1});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*encoder)->append(*frame, std::chrono::milliseconds(100)).has_value());
  }
  EXPECT_EQ((*encoder)->last_pts(), 62);
  encoder->reset();  // released unpublished: the temporary file goes
  EXPECT_FALSE(std::filesystem::exists(dir / "e.mp4"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++left;
  }
  EXPECT_EQ(left, 0u) << "no temporary file is left behind";
  std::filesystem::remove_all(dir);
}

TEST(DrawNative, ScaleFollowsTheWidthLimit) {
  auto root = std::make_shared<appkit::View>(appkit::ViewKind::plain, appkit::Rect{0, 0, 200, 100});
  const ac::SnapshotSizes sizes{1280, 200, 100, 2};
  EXPECT_EQ(rec::draw_native(*root, sizes), nullptr) << "no backing layer";
  root->layer = appkit::Layer{};
  struct Case {
    std::optional<std::uint32_t> max_width;
    int width;
  };
  for (const Case c : {Case{1280, 200}, Case{1920, 400}, Case{100, 100}, Case{std::nullopt, 0}}) {
    auto s = sizes;
    s.max_width = c.max_width;
    auto bitmap = rec::draw_native(*root, s);
    EXPECT_EQ(bitmap ? bitmap->width : 0, c.width);
  }
}

}  // namespace
