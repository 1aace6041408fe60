#include "src/apple_control/options.hpp"

#include <chrono>
#include <cmath>

#include "platform/base/ascii.hpp"
#include "src/apple_control/errors.hpp"

namespace quillmere::apple_control {
namespace {

using framework::Converted;
using framework::Value;

constexpr std::string_view DATA_DIR_PREFIX = "${dataDir}/";

auto invalid(const char* detail) {
  return base::fail(errors::kInvalidParams, detail);
}

std::string join(const std::string& dir, const std::string& rest) {
  if (!dir.empty() && dir.back() == '/') {
    return dir + rest;
  }
  return dir + "/" + rest;
}

// The segments between separators; "." and empty segments do not count.
bool has_parent_component(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string last_segment(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The rules every output path obeys: the data-directory prefix, absolute, no NUL, no "..".
base::Result<std::string> resolve_path(const std::string& text,
                                       const std::optional<std::string>& data_dir) {
  std::string path = text;
  if (text.size() > 10 && text.compare(0, DATA_DIR_PREFIX.size(), DATA_DIR_PREFIX) == 0) {
    const std::string rest = text.substr(DATA_DIR_PREFIX.size());
    if (!data_dir || rest.empty() || rest.front() == '/') {
      return invalid("outPath below an unknown data directory");
    }
    path = join(*data_dir, rest);
  }
  if (path.empty() || path.front() != '/') {
    return invalid("outPath must be absolute");
  }
  if (path.find('\0') != std::string::npos) {
    return invalid("outPath contains NUL");
  }
  if (has_parent_component(path)) {
    return invalid("outPath contains ..");
  }
  return path;
}

bool is_mp4_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return false;
  }
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) {
    return false;
  }
  return base::ascii_lower(ext[0]) == 'm' && base::ascii_lower(ext[1]) == 'p' && ext[2] == '4';
}

bool is_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != "..";
}

std::optional<CaptureRect> rect_from_json(const base::Json& j) {
  CaptureRect r;
  double* fields[] = {&r.x, &r.y, &r.width, &r.height};
  if (j.is_array()) {
    if (j.size() != 4) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!j[i].is_number()) {
        return std::nullopt;
      }
      *fields[i] = j[i].get<double>();
    }
  } else if (j.is_object()) {
    const char* names[] = {"x", "y", "width", "height"};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto it = j.find(names[i]);
      if (it == j.end() || !it->is_number()) {
        return std::nullopt;
      }
      *fields[i] = it->get<double>();
    }
  } else {
    return std::nullopt;
  }
  if (!(r.width > 0) || !(r.height > 0) || !(r.x >= 0) || !(r.y >= 0)) {
    return std::nullopt;
  }
  return r;
}

// A whole JSON number within [lo, hi]; the default when the key is absent.
base::Result<std::uint32_t> whole(const base::Json& opts, const char* key, std::uint32_t lo,
                                  std::uint32_t hi, std::uint32_t fallback) {
  const auto it = opts.find(key);
  if (it == opts.end()) {
    return fallback;
  }
  if (!it->is_number()) {
    return invalid("not a number");
  }
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d > hi) {
    return invalid("number out of range");
  }
  return static_cast<std::uint32_t>(d);
}

const Value* property(const Value& object, const char* name) {
  const auto& members = object.as_object();
  const auto it = members.find(name);
  return it == members.end() || it->second.is_undefined() ? nullptr : &it->second;
}

std::string in_property(const char* name, const std::string& detail) {
  return "`" + std::string(name) + "`: " + detail;
}

Converted<std::optional<std::string>> optional_text(const Value& object, const char* name) {
  const Value* v = property(object, name);
  if (v == nullptr || v->is_null()) {
    return std::optional<std::string>();
  }
  auto text = framework::to_string_arg(*v);
  if (!text) {
    return tl::unexpected(in_property(name, text.error()));
  }
  return std::optional<std::string>(*text);
}

}  // namespace

const char* mode_text(CaptureMode mode) {
  return mode == CaptureMode::native ? "native" : "webview";
}

base::Result<RecordOptions> RecordOptions::parse(const base::Json& opts,
                                                 const std::optional<std::string>& data_dir) {
  if (!opts.is_object()) {
    return invalid("options must be an object");
  }
  RecordOptions out;
  const auto mode = opts.find("mode");
  if (mode == opts.end() || !mode->is_string() || (*mode != "native" && *mode != "webview")) {
    return invalid("mode must be native or webview");
  }
  out.mode = *mode == "native" ? CaptureMode::native : CaptureMode::webview;
  if (const auto path = opts.find("outPath"); path != opts.end()) {
    if (!path->is_string() || path->get<std::string>().empty()) {
      return invalid("outPath must be a non-empty string");
    }
    const std::string text = path->get<std::string>();
    auto resolved = resolve_path(text, data_dir);
    if (!resolved) {
      return base::fail(resolved.error());
    }
    if (!is_mp4_name(last_segment(text))) {
      return invalid("outPath must name an mp4 file");
    }
    out.out_path = *resolved;
  }
  if (const auto tag = opts.find("frameTag"); tag != opts.end()) {
    if (!tag->is_string() || tag->get<std::string>().empty()) {
      return invalid("frameTag must be a non-empty string");
    }
    out.frame_tag = tag->get<std::string>();
  }
  if (const auto rect = opts.find("rect"); rect != opts.end()) {
    out.rect = rect_from_json(*rect);
    if (!out.rect) {
      return invalid("bad rect");
    }
  }
  auto fps = whole(opts, "fps", 1, 60, 30);
  auto max_width = whole(opts, "maxWidth", 320, 3840, 1280);
  auto max_seconds = whole(opts, "maxSeconds", 1, 300, 120);
  if (!fps || !max_width || !max_seconds) {
    return invalid("fps, maxWidth or maxSeconds out of range");
  }
  out.fps = *fps;
  out.max_width = *max_width;
  out.max_seconds = *max_seconds;
  return out;
}

std::atomic<std::uint64_t>& destination_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

base::Result<std::string> CaptureOptions::destination(
    const std::optional<std::string>& data_dir) const {
  if (max_width && *max_width == 0) {
    return invalid("maxWidth must be at least 1");
  }
  if (rect) {
    const CaptureRect& r = *rect;
    const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
                        std::isfinite(r.height);
    if (!finite || r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) {
      return invalid("bad rect");
    }
  }
  if (!out_path.empty()) {
    auto path = resolve_path(out_path, data_dir);
    if (!path) {
      return base::fail(path.error());
    }
    // A name that is "." or ".." would address a directory, not a file.
    if (out_path.back() == '/' || !is_file_name(last_segment(*path))) {
      return invalid("outPath must name a file");
    }
    return path;
  }
  if (!data_dir) {
    return invalid("no data directory for the default name");
  }
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const long long ms = since.count() < 0 ? 0 : duration_cast<milliseconds>(since).count();
  const std::uint64_t seq = destination_seq().fetch_add(1);
  const std::string path = join(*data_dir, "ui-control/shots/shot-" + std::to_string(ms) + "-" +
                                               std::to_string(seq) + ".png");
  if (path.front() != '/' || has_parent_component(path)) {
    return invalid("data directory is not a clean absolute path");
  }
  return path;
}

Converted<CaptureMode> capture_mode_from_value(const Value& v) {
  if (v.is_string() && v.as_string() == "native") {
    return CaptureMode::native;
  }
  if (v.is_string() && v.as_string() == "webview") {
    return CaptureMode::webview;
  }
  return tl::unexpected(std::string("expected one of \"webview\" | \"native\""));
}

Converted<CaptureRect> capture_rect_from_value(const Value& v) {
  if (!v.is_object()) {
    return tl::unexpected(std::string("expected an object"));
  }
  CaptureRect r;
  const std::pair<const char*, double*> fields[] = {
      {"x", &r.x}, {"y", &r.y}, {"width", &r.width}, {"height", &r.height}};
  for (const auto& [name, slot] : fields) {
    const Value* p = property(v, name);
    if (p == nullptr) {
      return tl::unexpected("`" + std::string(name) + "` is missing");
    }
    auto number = framework::to_f64_arg(*p);
    if (!number) {
      return tl::unexpected(in_property(name, number.error()));
    }
    *slot = *number;
  }
  return r;
}

Converted<CaptureOptions> capture_options_from_value(const Value& v) {
  if (!v.is_object()) {
    return tl::unexpected(std::string("expected an object"));
  }
  CaptureOptions out;
  const Value* path = property(v, "outPath");
  if (path == nullptr || path->is_null()) {
    return tl::unexpected(std::string("`outPath` is missing"));
  }
  auto path_text = framework::to_string_arg(*path);
  if (!path_text) {
    return tl::unexpected(in_property("outPath", path_text.error()));
  }
  out.out_path = *path_text;
  const Value* mode = property(v, "mode");
  if (mode == nullptr || mode->is_null()) {
    return tl::unexpected(std::string("`mode` is missing"));
  }
  auto m = capture_mode_from_value(*mode);
  if (!m) {
    return tl::unexpected(in_property("mode", m.error()));
  }
  out.mode = *m;
  if (const Value* rect = property(v, "rect"); rect != nullptr && !rect->is_null()) {
    auto r = capture_rect_from_value(*rect);
    if (!r) {
      return tl::unexpected(in_property("rect", r.error()));
    }
    out.rect = *r;
  }
  if (const Value* width = property(v, "maxWidth"); width != nullptr && !width->is_null()) {
    auto w = framework::to_u32_arg(*width);
    if (!w) {
      return tl::unexpected(in_property("maxWidth", w.error()));
    }
    out.max_width = *w;
  }
  auto tag = optional_text(v, "frameTag");
  if (!tag) {
    return tl::unexpected(tag.error());
  }
  out.frame_tag = *tag;
  auto look = optional_text(v, "appearance");
  if (!look) {
    return tl::unexpected(look.error());
  }
  out.appearance = *look;
  return out;
}

Converted<CaptureOptions> capture_args_from_value(const Value& v) {
  if (v.is_object() && property(v, "outPath") == nullptr) {
    base::Json json = v.to_json();
    if (json.is_object()) {
      json["outPath"] = "";
      return capture_options_from_value(Value::from_json(json));
    }
  }
  return capture_options_from_value(v);
}

Value to_value(const CaptureSize& size) {
  return framework::OrderedObject{{{"width", Value(size.width)}, {"height", Value(size.height)}}};
}

Value to_value(const Screenshot& shot) {
  return framework::OrderedObject{{{"path", Value(shot.path)},
                                   {"sha256", Value(shot.sha256)},
                                   {"logicalSize", to_value(shot.logical_size)},
                                   {"pixelSize", to_value(shot.pixel_size)},
                                   {"scaleFactor", Value(shot.scale_factor)}}};
}

}  // namespace quillmere::apple_control
