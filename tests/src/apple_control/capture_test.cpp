#include "src/apple_control/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/mac/appkit/render.hpp"
#include "src/control/files.hpp"
#include "tests/src/apple_control/ui_fixture.hpp"
#include "tests/support/png_reader.hpp"

namespace ac = quillmere::apple_control;
using appkit::Rect;
using appkit::View;
using appkit::ViewKind;
using testing_support::add;
using testing_support::view;

namespace {

std::optional<testing_support::DecodedPng> decode(const base::Bytes& png) {
  return testing_support::decode_png(png.data(), png.size());
}

appkit::Layer painted(appkit::Color c, double z = 0) {
  appkit::Layer l;
  l.background = c;
  l.z = z;
  return l;
}

const appkit::Color RED{1, 0, 0, 1};
const appkit::Color BLUE{0, 0, 1, 1};
const appkit::Color GREEN{0, 1, 0, 1};
const std::array<int, 4> RED_PX{255, 0, 0, 255};
const std::array<int, 4> BLUE_PX{0, 0, 255, 255};
const std::array<int, 4> GREEN_PX{0, 255, 0, 255};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::bind_main_thread(); }
  void TearDown() override { testing_support::clear_windows(); }

  static base::Result<ac::Image> shoot(ac::CaptureOptions options) {
    auto r = testing_support::run_async(ac::capture(std::move(options)));
    return r ? std::move(*r) : base::fail(base::Error{"test_timeout"});
  }
};

ac::CaptureOptions native(std::optional<ac::CaptureRect> rect = std::nullopt) {
  ac::CaptureOptions o;
  o.rect = rect;
  return o;
}

TEST_F(Capture, NativeWindowToPngAtBackingScale) {
  testing_support::NativeWindow w(200, 100);
  w.window->backing_scale_factor = 2;
  add(*w.root, view({0, 0, 100, 50})).layer = painted(RED);
  add(*w.root, view({100, 50, 100, 50}, "label")).text = "你好 hello";
  auto img = shoot(native());
  ASSERT_TRUE(img.has_value()) << img.error().code;
  EXPECT_EQ(img->pixel_width, 400u);
  EXPECT_EQ(img->pixel_height, 200u);
  EXPECT_EQ(img->logical_width, 200);
  EXPECT_EQ(img->scale_factor, 2);
  auto d = decode(img->png);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 400);
  EXPECT_EQ(d->at(10, 10), RED_PX);  // the flipped root puts the red view at the top left
  EXPECT_EQ(d->at(10, 150)[0], d->at(10, 150)[2]) << "window background is grey";
  // Some text pixel in the label's quarter is darker than the background.
  int darkest = 255;
  for (int y = 100; y < 200; ++y) {
    for (int x = 200; x < 400; ++x) {
      darkest = std::min(darkest, d->at(x, y)[0]);
    }
  }
  EXPECT_LT(darkest, 128);
}

TEST_F(Capture, RectsAndMaxWidth) {
  struct Case {
    const char* name;
    ac::CaptureRect rect;
    std::optional<std::uint32_t> max_width;
    bool flipped;
    std::string code;
    std::uint32_t width;
    std::uint32_t height;
    std::array<int, 4> corner;
  };
  const std::vector<Case> cases = {
      {"whole bounds", {0, 0, 200, 100}, std::nullopt, true, "ok", 200, 100, RED_PX},
      {"one point too wide", {0, 0, 201, 100}, std::nullopt, true, "invalid_params", 0, 0, {}},
      {"one point too tall", {0, 1, 200, 100}, std::nullopt, true, "invalid_params", 0, 0, {}},
      {"top left quarter", {0, 0, 100, 50}, std::nullopt, true, "ok", 100, 50, RED_PX},
      {"bottom right, flipped", {100, 50, 100, 50}, std::nullopt, true, "ok", 100, 50, GREEN_PX},
      {"top right, unflipped root",
       {100, 0, 100, 50},
       std::nullopt,
       false,
       "ok",
       100,
       50,
       GREEN_PX},
      {"max width halves", {0, 0, 200, 100}, 100, true, "ok", 100, 50, RED_PX},
      {"max width at the width", {0, 0, 200, 100}, 200, true, "ok", 200, 100, RED_PX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clear_windows();
    testing_support::NativeWindow w(200, 100, c.flipped);
    // In root coordinates: red at (0,0), green at (100,50); which one is at the top left of
    // the picture depends on whether the root is flipped.
    add(*w.root, view({0, 0, 100, 50})).layer = painted(RED);
    add(*w.root, view({100, 50, 100, 50})).layer = painted(GREEN);
    auto o = native(c.rect);
    o.max_width = c.max_width;
    auto img = shoot(o);
    EXPECT_EQ(img ? "ok" : img.error().code, c.code);
    if (!img) {
      continue;
    }
    EXPECT_EQ(img->pixel_width, c.width);
    EXPECT_EQ(img->pixel_height, c.height);
    auto d = decode(img->png);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->at(2, 2), c.corner);
  }
}

TEST_F(Capture, NoNativeWindowAndUnknownTag) {
  EXPECT_EQ(shoot(native()).error().code, "ui_not_ready");
  testing_support::NativeWindow w;
  auto o = native();
  o.frame_tag = "nothing-like-this";
  EXPECT_EQ(shoot(o).error().code, "invalid_params");
  o = native();
  o.appearance = "Dark";
  EXPECT_EQ(shoot(o).error().code, "invalid_params");
}

TEST_F(Capture, AppearanceChangesTheBackground) {
  testing_support::NativeWindow w(40, 40);
  auto o = native();
  o.appearance = "dark";
  auto dark = decode(shoot(o)->png);
  o.appearance = "light";
  auto light = decode(shoot(o)->png);
  ASSERT_TRUE(dark && light);
  EXPECT_LT(dark->at(5, 5)[0], 64);
  EXPECT_GT(light->at(5, 5)[0], 192);
}

TEST_F(Capture, TimeLimitHoldsWhileTheMainQueueIsBusy) {
  testing_support::NativeWindow w;
  std::promise<base::Result<ac::Snapshot>> done;
  auto result = done.get_future().share();
  // The main queue is stuck in a job, queued before the capture, that waits for the
  // capture's own result.
  std::shared_future<base::Result<ac::Snapshot>> seen = result;
  dispatch::main_queue().async([seen] { seen.wait_for(std::chrono::seconds(20)); });
  ac::capture_frame(native(), nullptr,
                    [&done](base::Result<ac::Snapshot> r) { done.set_value(std::move(r)); });
  dispatch::drain_main_queue();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_FALSE(result.get().has_value());
  EXPECT_EQ(result.get().error().code, "timeout");
  dispatch::drain_main_queue();  // the late capture job sees the result was taken
}

TEST_F(Capture, WebSnapshotThatNeverArrivesTimesOut) {
  testing_support::NativeWindow w;
  View& web = add(*w.root, view({0, 0, 100, 100}, "page", ViewKind::web_view));
  std::vector<appkit::SnapshotReply> held;
  web.snapshot = [&](Rect, std::optional<double>, appkit::SnapshotReply reply) {
    held.push_back(std::move(reply));
  };
  EXPECT_EQ(shoot(native()).error().code, "timeout");
  ASSERT_EQ(held.size(), 1u);
  held[0](appkit::Bitmap::make(1, 1));  // late: discarded
}

TEST_F(Capture, WebTilesAreCutByNativeViewsAbove) {
  testing_support::NativeWindow w(200, 100);
  View& web = add(*w.root, view({0, 0, 200, 100}, "page", ViewKind::web_view));
  web.background = BLUE;
  std::vector<Rect> sources;
  web.snapshot = [&](Rect source, std::optional<double>, appkit::SnapshotReply reply) {
    sources.push_back(source);
    auto b = appkit::render(web, source, 1, appkit::APPEARANCE_LIGHT);
    dispatch::main_queue().async([b, reply] { reply(b); });
  };
  // The right half is covered by an opaque native panel drawn above the page.
  add(*w.root, view({100, 0, 100, 100})).layer = painted(GREEN);
  auto d = decode(shoot(native())->png);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], (Rect{0, 0, 200, 100}));
  EXPECT_EQ(d->at(50, 50), BLUE_PX);
  EXPECT_EQ(d->at(150, 50), GREEN_PX);

  // Covered entirely: no snapshot is asked for.
  sources.clear();
  add(*w.root, view({0, 0, 200, 100})).layer = painted(RED);
  auto all = decode(shoot(native())->png);
  EXPECT_TRUE(sources.empty());
  EXPECT_EQ(all->at(50, 50), RED_PX);
}

TEST_F(Capture, ZOrderDrawsAboveAndIsRestored) {
  testing_support::NativeWindow w(100, 100);
  auto high = view({0, 0, 100, 100});
  high->layer = painted(RED, 1);
  auto low = view({0, 0, 100, 100});
  low->layer = painted(GREEN, 0);
  w.root->add_subview(high);
  w.root->add_subview(low);
  auto d = decode(shoot(native())->png);
  EXPECT_EQ(d->at(50, 50), RED_PX);
  ASSERT_EQ(w.root->subviews().size(), 2u);
  EXPECT_EQ(w.root->subviews()[0], high);
  EXPECT_EQ(w.root->subviews()[1], low);
}

TEST_F(Capture, WebViewModeScalesTheSnapshotWidth) {
  testing_support::NativeWindow w(1000, 500);
  w.window->backing_scale_factor = 2;
  View& web = add(*w.root, view({0, 0, 1000, 500}, "page", ViewKind::web_view));
  std::optional<double> asked;
  web.snapshot = [&](Rect source, std::optional<double> width, appkit::SnapshotReply reply) {
    asked = width;
    reply(appkit::render(web, source, *width * 2 / source.width, appkit::APPEARANCE_LIGHT));
  };
  ac::CaptureOptions o;
  o.mode = ac::CaptureMode::webview;
  o.max_width = 800;
  auto img = shoot(o);
  ASSERT_TRUE(img.has_value()) << img.error().code;
  EXPECT_EQ(asked, 400.0);
  EXPECT_EQ(img->pixel_width, 800u);
  EXPECT_EQ(img->pixel_height, 400u);
}

TEST(CaptureGeometry, SubtractAndStableOrder) {
  const Rect a{0, 0, 10, 10};
  EXPECT_EQ(ac::subtract(a, {20, 20, 5, 5}), std::vector<Rect>{a});
  EXPECT_EQ(ac::subtract(a, {2, 3, 4, 5}),
            (std::vector<Rect>{{0, 0, 10, 3}, {0, 8, 10, 2}, {0, 3, 2, 5}, {6, 3, 4, 5}}));
  EXPECT_TRUE(ac::subtract(a, {-1, -1, 20, 20}).empty());
  EXPECT_EQ(ac::cut_out({a, {20, 0, 10, 10}}, {5, 0, 20, 10}),
            (std::vector<Rect>{{0, 0, 5, 10}, {25, 0, 5, 10}}));
  EXPECT_EQ(ac::stable_order({1, 0.0, -0.0, 0.0, NAN, -NAN, -5}),
            (std::vector<std::size_t>{5, 6, 2, 1, 3, 0, 4}));
}

TEST_F(Capture, SavedScreenshotCheckedByAnIndependentReader) {
  testing_support::NativeWindow w(64, 32);
  add(*w.root, view({0, 0, 32, 32})).layer = painted(RED);
  auto img = shoot(native());
  ASSERT_TRUE(img.has_value());
  const auto dir = std::filesystem::temp_directory_path() / ("qm-shot-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ac::CaptureOptions o;
  o.out_path = "${dataDir}/shot.png";
  auto dest = o.destination(dir.string());
  ASSERT_TRUE(dest.has_value());
  auto out = quillmere::control::prepare_shot_dir(*dest, dir);
  ASSERT_TRUE(out.has_value()) << out.error().code;
  auto saved = quillmere::control::save_shot(std::move(*out), img->png);
  ASSERT_TRUE(saved.has_value()) << saved.error().code;
  // /usr/bin/python3 with zlib and hashlib only: chunk CRCs, size, one pixel, the digest.
  const std::string script = R"(
import hashlib, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, ihdr = 8, b'', None
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos + 4]); kind = data[pos + 4:pos + 8]; body = data[pos + 8:pos + 8 + n]
    assert struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])[0] == zlib.crc32(kind + body)
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
w, h = ihdr[0], ihdr[1]
row = raw[1:1 + w * 4]
print(w, h, ihdr[2], ihdr[3], tuple(row[0:4]), tuple(row[-4:-1]), hashlib.sha256(data).hexdigest())
)";
  const auto py = dir / "check.py";
  std::ofstream(py) << script;
  const auto report = dir / "report.txt";
  const std::string cmd =
      "/usr/bin/python3 " + py.string() + " " + saved->path + " > " + report.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string line;
  std::getline(std::ifstream(report), line);
  EXPECT_EQ(line, "64 32 8 6 (255, 0, 0, 255) (238, 238, 238) " + saved->sha256);
  EXPECT_EQ(saved->path, (dir / "shot.png").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
