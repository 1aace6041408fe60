#pragma once
// Pictures of the client's own windows: one capture turns a window's root view (or a part of
// it) into a Snapshot; encode turns that into PNG bytes. Every capture ends within 2 seconds
// and delivers exactly one result.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/mac/appkit/bitmap.hpp"
#include "platform/mac/appkit/view.hpp"
#include "src/apple_control/options.hpp"

namespace quillmere::apple_control {

// The sizes of one capture (also the frame record of a recording).
struct SnapshotSizes {
  std::optional<std::uint32_t> max_width;
  double logical_width = 0;   // points
  double logical_height = 0;  // points
  double scale_factor = 1;    // the window's backing scale factor
};

struct Snapshot {
  SnapshotSizes sizes;
  appkit::BitmapRef image;
  bool web = false;  // the image came from a web view's own snapshot
};

struct Image {
  base::Bytes png;
  double logical_width = 0;
  double logical_height = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  double scale_factor = 1;
};

using CaptureCompletion = std::function<void(base::Result<Snapshot>)>;
// Draws a whole root view faster than the general path; null falls back to it.
using FastRenderer = std::function<appkit::BitmapRef(appkit::View& root, const SnapshotSizes&)>;

// How long a capture may take before it reports "timeout".
inline constexpr std::chrono::milliseconds CAPTURE_LIMIT{2000};

// Any thread; returns at once. The completion runs once, on the main thread for results or
// on the global queue for the time limit: a Snapshot, or "timeout", "ui_not_ready",
// "invalid_params", "internal_error".
void capture_frame(CaptureOptions options, FastRenderer renderer, CaptureCompletion completion);

// capture_frame and then encode, awaited (any executor).
asio::awaitable<base::Result<Image>> capture(CaptureOptions options);

// PNG of the bitmap, scaled down to the snapshot's maximum width when it is narrower.
// "internal_error" for an empty bitmap. Any thread.
[[nodiscard]] base::Result<Image> encode(const appkit::Bitmap& bitmap, const Snapshot& snapshot);

// PNG bytes (8-bit RGBA, straight alpha) of a premultiplied bitmap.
base::Bytes png_bytes(const appkit::Bitmap& bitmap);

// Pieces of a outside b: below, above, left, right; only pieces of positive size.
std::vector<appkit::Rect> subtract(const appkit::Rect& a, const appkit::Rect& b);
std::vector<appkit::Rect> cut_out(const std::vector<appkit::Rect>& parts, const appkit::Rect& cut);

// Indices sorted stably by ascending z in the IEEE 754 total order.
std::vector<std::size_t> stable_order(const std::vector<double>& z);

}  // namespace quillmere::apple_control
