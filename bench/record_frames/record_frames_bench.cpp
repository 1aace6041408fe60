// Frames per second that a recording can draw (cairo and pango over a view tree) and encode
// (libyuv conversion, H.264, MP4), at a few window sizes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/mac/appkit/render.hpp"
#include "platform/mac/appkit/window.hpp"
#include "src/apple_record/mp4_writer.hpp"

namespace {

std::shared_ptr<appkit::View> sample_tree(double w, double h) {
  auto root = std::make_shared<appkit::View>(appkit::ViewKind::plain, appkit::Rect{0, 0, w, h});
  root->flipped = true;
  for (int row = 0; row < 20; ++row) {
    auto v = std::make_shared<appkit::View>(appkit::ViewKind::plain,
                                            appkit::Rect{10, 10 + row * 30.0, w - 20, 26});
    v->background = appkit::Color{0.2 + row * 0.03, 0.4, 0.8, 1};
    v->text = "第 " + std::to_string(row) + " 行 · message row " + std::to_string(row);
    root->add_subview(v);
  }
  return root;
}

void run(double w, double h, double scale, int frames) {
  auto root = sample_tree(w, h);
  const auto path = std::filesystem::temp_directory_path() /
                    ("qm-record-bench-" + std::to_string(getpid()) + ".mp4");
  const int vw = static_cast<int>(w * scale) & ~1;
  const int vh = static_cast<int>(h * scale) & ~1;
  auto writer = quillmere::apple_record::Mp4Writer::open(path.string(), vw, vh, 30);
  if (!writer) {
    std::printf("writer failed: %s\n", writer.error().code.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration drawing{0};
  Clock::duration encoding{0};
  for (int i = 0; i < frames; ++i) {
    root->subviews()[static_cast<std::size_t>(i % 20)]->text = "frame " + std::to_string(i);
    const auto t0 = Clock::now();
    auto bitmap = appkit::render(*root, root->bounds(), scale, appkit::APPEARANCE_LIGHT);
    const auto t1 = Clock::now();
    if (!bitmap || !(*writer)->append(*bitmap, i * 20)) {
      std::printf("frame %d failed\n", i);
      return;
    }
    encoding += Clock::now() - t1;
    drawing += t1 - t0;
  }
  (void)(*writer)->finish(frames * 20);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "%5.0fx%-5.0f scale %.0f: %6.1f fps drawn+encoded (draw %.2f ms, encode %.2f ms per frame)\n",
      w, h, scale, frames / seconds(drawing + encoding), 1000 * seconds(drawing) / frames,
      1000 * seconds(encoding) / frames);
  std::filesystem::remove(path);
}

}  // namespace

int main() {
  run(640, 400, 1, 120);
  run(1280, 800, 1, 120);
  run(1280, 800, 2, 60);
  return 0;
}
