#pragma once
// The writer side of a recording: an MP4 writer on the output's temporary file, created from
// the first frame, appending frames with strictly increasing times. Encode queue only.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/mac/appkit/bitmap.hpp"
#include "src/apple_control/capture.hpp"
#include "src/apple_record/mp4_writer.hpp"
#include "src/control/files.hpp"

namespace quillmere::apple_record {

// Even video dimensions of at least 2 from the first frame and the width limit.
struct VideoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
VideoSize video_size(const apple_control::SnapshotSizes& first, std::uint32_t max_width);

// nearest(seconds * 600), halves away from zero.
std::int64_t to_pts(std::chrono::nanoseconds elapsed);

class Encoder {
 public:
  enum class Appended { appended, not_appended };

  // Opens the writer on the output's temporary path and pins the file. "internal_error" when
  // the writer or the pin fails (the temporary file is then removed with the output).
  [[nodiscard]] static base::Result<std::unique_ptr<Encoder>> create(
      control::RecordingOutput output, const apple_control::SnapshotSizes& first, std::uint32_t fps,
      std::uint32_t max_width);
  // Cancels an unfinished writer; the output then removes the temporary file.
  ~Encoder();

  [[nodiscard]] base::Result<Appended> append(const appkit::Bitmap& image,
                                              std::chrono::nanoseconds elapsed);
  [[nodiscard]] base::Status finish(std::int64_t end_pts) { return writer_->finish(end_pts); }
  Mp4Writer::Status status() const { return writer_->status(); }
  std::int64_t last_pts() const { return last_pts_; }
  VideoSize size() const { return size_; }
  control::RecordingOutput& output() { return output_; }

 private:
  Encoder(control::RecordingOutput output, std::unique_ptr<Mp4Writer> writer, VideoSize size)
      : output_(std::move(output)), writer_(std::move(writer)), size_(size) {}

  control::RecordingOutput output_;
  std::unique_ptr<Mp4Writer> writer_;
  VideoSize size_;
  std::int64_t last_pts_ = -1;
};

// The recording's fast renderer: the root drawn straight at the frame's scale (1 up to a
// 1280-pixel limit, the backing scale above it, never wider than the limit). None without a
// backing layer or a width limit. Main thread.
appkit::BitmapRef draw_native(appkit::View& root, const apple_control::SnapshotSizes& sizes);

}  // namespace quillmere::apple_record
