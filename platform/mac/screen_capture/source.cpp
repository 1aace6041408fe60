#include "platform/mac/screen_capture/source.hpp"

#include <cstdlib>
#include <mutex>

namespace mac::screen_capture {
namespace {

class NoDisplays : public ScreenSource {
 public:
  std::vector<DisplayDescription> displays() override { return {}; }
  std::unique_ptr<SourceStream> start(const StreamSettings&, StreamCallbacks, int* error) override {
    *error = kStreamErrorNoDisplay;
    return nullptr;
  }
};

struct Choice {
  std::mutex mutex;
  std::shared_ptr<ScreenSource> source;
};

Choice& choice() {
  static auto* c = new Choice();  // never destroyed: capture threads may outlive statics
  return *c;
}

std::optional<DisplayDescription> find(std::uint32_t id) {
  for (auto& d : screen_source()->displays()) {
    if (d.id == id) {
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace

void set_screen_source(std::shared_ptr<ScreenSource> source) {
  std::lock_guard lock(choice().mutex);
  choice().source = std::move(source);
}

std::shared_ptr<ScreenSource> screen_source() {
  std::lock_guard lock(choice().mutex);
  if (!choice().source) {
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') {
      choice().source = make_x11_source(name);
    } else {
      choice().source = std::make_shared<NoDisplays>();
    }
  }
  return choice().source;
}

std::optional<vt::Rect> display_bounds(std::uint32_t display) {
  auto d = find(display);
  if (!d) {
    return std::nullopt;
  }
  return d->bounds;
}

std::optional<DisplayMode> display_mode(std::uint32_t display) {
  auto d = find(display);
  if (!d) {
    return std::nullopt;
  }
  return DisplayMode{d->pixel_width, d->pixel_height};
}

const std::string& frame_status_key() {
  static const std::string key = "SCStreamUpdateFrameStatus";
  return key;
}

const std::string& dirty_rects_key() {
  static const std::string key = "SCStreamUpdateFrameDirtyRects";
  return key;
}

}  // namespace mac::screen_capture
