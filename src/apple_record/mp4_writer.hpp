#pragma once
// One H.264 video track written to an MP4 file: libavcodec encodes (no frame reordering),
// libavformat muxes. Times are in 1/600 s. Not thread-safe: one serial queue drives it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/mac/appkit/bitmap.hpp"

namespace quillmere::apple_record {

class Mp4Writer {
 public:
  enum class Status { writing = 1, completed = 2, failed = 3, cancelled = 4 };

  // Opens `path` and writes the header. "internal_error" when no encoder or muxer accepts
  // the settings or the file cannot be created.
  [[nodiscard]] static base::Result<std::unique_ptr<Mp4Writer>> open(const std::string& path,
                                                                     int width, int height,
                                                                     int fps);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Letterboxes the image on black into the video size and encodes it at `pts`, which must
  // be above the previous one.
  [[nodiscard]] base::Status append(const appkit::Bitmap& image, std::int64_t pts);
  // Flushes the encoder, lets the last frame last until `end_pts` and closes the file.
  [[nodiscard]] base::Status finish(std::int64_t end_pts);
  // Stops without a usable file (the caller removes it).
  void cancel();

  Status status() const { return status_; }

 private:
  struct Impl;
  explicit Mp4Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Status status_ = Status::writing;
};

}  // namespace quillmere::apple_record
