#include "src/apple_record/encoder.hpp"

#include <algorithm>
#include <cmath>

#include "platform/mac/appkit/render.hpp"
#include "platform/mac/appkit/window.hpp"
#include "src/apple_record/errors.hpp"

namespace quillmere::apple_record {
namespace {

std::uint32_t even_at_least_2(double v) {
  const auto whole = static_cast<std::uint64_t>(std::max(0.0, std::trunc(v))) & ~std::uint64_t{1};
  return whole <= 2 ? 2 : static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, 1u << 30));
}

}  // namespace

VideoSize video_size(const apple_control::SnapshotSizes& first, std::uint32_t max_width) {
  const double w =
      std::min(first.logical_width * first.scale_factor, static_cast<double>(max_width));
  return {even_at_least_2(w), even_at_least_2(first.logical_height * w / first.logical_width)};
}

std::int64_t to_pts(std::chrono::nanoseconds elapsed) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(elapsed.count()) * 600 / 1e9));
}

base::Result<std::unique_ptr<Encoder>> Encoder::create(control::RecordingOutput output,
                                                       const apple_control::SnapshotSizes& first,
                                                       std::uint32_t fps, std::uint32_t max_width) {
  const VideoSize size = video_size(first, max_width);
  auto writer = Mp4Writer::open(output.temp_path().string(), static_cast<int>(size.width),
                                static_cast<int>(size.height), static_cast<int>(fps));
  if (!writer) {
    return base::fail(writer.error());
  }
  std::unique_ptr<Encoder> encoder(new Encoder(std::move(output), std::move(*writer), size));
  if (!encoder->output_.pin()) {
    return base::fail(errors::kInternalError, "temporary recording file not pinned");
  }
  return encoder;
}

Encoder::~Encoder() {
  if (writer_ && writer_->status() == Mp4Writer::Status::writing) {
    writer_->cancel();
  }
}

base::Result<Encoder::Appended> Encoder::append(const appkit::Bitmap& image,
                                                std::chrono::nanoseconds elapsed) {
  if (writer_->status() != Mp4Writer::Status::writing) {
    return base::fail(errors::kInternalError, "writer not writing");
  }
  const std::int64_t pts = std::max(to_pts(elapsed), last_pts_ + 1);
  auto appended = writer_->append(image, pts);
  if (!appended) {
    return base::fail(appended.error());
  }
  last_pts_ = pts;
  return Appended::appended;
}

appkit::BitmapRef draw_native(appkit::View& root, const apple_control::SnapshotSizes& sizes) {
  if (!root.layer || !sizes.max_width || !(sizes.logical_width > 0)) {
    return nullptr;
  }
  const double base = *sizes.max_width <= 1280 ? 1.0 : sizes.scale_factor;
  const double scale = std::min(base, *sizes.max_width / sizes.logical_width);
  const appkit::Window* window = root.window();
  const std::string look = window ? window->effective_appearance() : appkit::APPEARANCE_LIGHT;
  return appkit::render(root, root.bounds(), scale, look);
}

}  // namespace quillmere::apple_record
