#include "platform/mac/screen_capture/framework.hpp"

#include <mutex>
#include <set>

#include "platform/mac/screen_capture/source.hpp"

namespace mac::screen_capture {
namespace {

struct Registry {
  std::mutex mutex;
  bool framework_absent = false;
  bool loaded = false;
  bool access = true;
  std::set<std::string, std::less<>> absent_classes;
  std::set<std::string, std::less<>> absent_constants;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: capture threads may outlive statics
  return *r;
}

}  // namespace

void* open_framework(const char* path, int /*mode*/) {
  static int handle = 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (path == nullptr || std::string_view(path) != kScreenCaptureKitPath || r.framework_absent) {
    return nullptr;
  }
  r.loaded = true;
  return &handle;
}

bool lookup_class(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const bool known = name == "SCShareableContent" || name == "SCContentFilter" ||
                     name == "SCStreamConfiguration" || name == "SCStream";
  return known && r.loaded && !r.absent_classes.contains(name);
}

const std::string* lookup_constant(void* framework, std::string_view symbol) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (framework == nullptr || r.absent_constants.contains(symbol)) {
    return nullptr;
  }
  if (symbol == "SCStreamFrameInfoStatus") {
    return &frame_status_key();
  }
  if (symbol == "SCStreamFrameInfoDirtyRects") {
    return &dirty_rects_key();
  }
  return nullptr;
}

bool preflight_screen_capture_access() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.access;
}

namespace testing {
namespace {
void mark(std::set<std::string, std::less<>>& set, std::string_view name, bool absent) {
  if (absent) {
    set.emplace(name);
  } else if (auto it = set.find(name); it != set.end()) {
    set.erase(it);
  }
}
}  // namespace

void set_framework_absent(bool absent) {
  std::lock_guard lock(registry().mutex);
  registry().framework_absent = absent;
}
void set_class_absent(std::string_view name, bool absent) {
  std::lock_guard lock(registry().mutex);
  mark(registry().absent_classes, name, absent);
}
void set_constant_absent(std::string_view symbol, bool absent) {
  std::lock_guard lock(registry().mutex);
  mark(registry().absent_constants, symbol, absent);
}
void set_screen_capture_access(bool granted) {
  std::lock_guard lock(registry().mutex);
  registry().access = granted;
}
}  // namespace testing

}  // namespace mac::screen_capture
