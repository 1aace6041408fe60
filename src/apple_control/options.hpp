#pragma once
// Option and result records of window screenshots and recordings, and their conversions.
// Everything here runs on the engine thread and touches no window.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/conversions.hpp"
#include "platform/framework/value.hpp"

namespace quillmere::apple_control {

enum class CaptureMode { native, webview };

// "native" or "webview".
const char* mode_text(CaptureMode mode);

// Points, relative to the captured view's bounds, origin at the top left.
struct CaptureRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct RecordOptions {
  CaptureMode mode = CaptureMode::native;
  std::optional<std::string> out_path;  // absolute, resolved against the data directory
  std::optional<std::string> frame_tag;
  std::optional<CaptureRect> rect;
  std::uint32_t fps = 30;
  std::uint32_t max_width = 1280;
  std::uint32_t max_seconds = 120;

  // Reads startRecording's options. Every problem is "invalid_params"; only absent keys take
  // defaults (a null value is a wrong type).
  [[nodiscard]] static base::Result<RecordOptions> parse(
      const base::Json& opts, const std::optional<std::string>& data_dir);
};

struct CaptureOptions {
  std::string out_path;  // "" selects the default destination
  CaptureMode mode = CaptureMode::native;
  std::optional<CaptureRect> rect;
  std::optional<std::uint32_t> max_width;
  std::optional<std::string> frame_tag;
  std::optional<std::string> appearance;

  // The absolute target path of a screenshot: outPath checked by the path rules, or
  // "{data_dir}/ui-control/shots/shot-{ms}-{seq}.png". Also checks rect and maxWidth ranges.
  // Fails "invalid_params". Any thread (the counter is atomic).
  [[nodiscard]] base::Result<std::string> destination(
      const std::optional<std::string>& data_dir) const;
};

// Numbers default screenshot names; 0 at process start.
std::atomic<std::uint64_t>& destination_seq();

// JavaScript value conversions; a failure is the argument-error detail text.
framework::Converted<CaptureMode> capture_mode_from_value(const framework::Value& v);
framework::Converted<CaptureRect> capture_rect_from_value(const framework::Value& v);
framework::Converted<CaptureOptions> capture_options_from_value(const framework::Value& v);
// captureWindowScreenshot's argument: like CaptureOptions, but outPath may be left out.
framework::Converted<CaptureOptions> capture_args_from_value(const framework::Value& v);

struct CaptureSize {
  double width = 0;
  double height = 0;
};

struct Screenshot {
  std::string path;
  std::string sha256;
  CaptureSize logical_size;
  CaptureSize pixel_size;
  double scale_factor = 1;
};

// {path, sha256, logicalSize, pixelSize, scaleFactor} in that order.
framework::Value to_value(const Screenshot& shot);
framework::Value to_value(const CaptureSize& size);

}  // namespace quillmere::apple_control
