#include "platform/mac/av/frameworks.hpp"

#include <array>
#include <mutex>
#include <set>
#include <string>

namespace mac::av {
namespace {

constexpr std::array<ClassInfo, 5> kClasses = {{
    {"AVURLAsset", kAVFoundationPath},
    {"AVPlayerItem", kAVFoundationPath},
    {"AVPlayer", kAVFoundationPath},
    {"AVPlayerView", kAVKitPath},
    {"NSWindow", kAppKitPath},
}};

struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> loaded{kAppKitPath};  // guarded by mutex
  std::set<std::string, std::less<>> absent_frameworks;    // guarded by mutex
  std::set<std::string, std::less<>> absent_classes;       // guarded by mutex
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

bool known_framework(std::string_view path) {
  return path == kAVFoundationPath || path == kAVKitPath || path == kAppKitPath;
}

void mark(std::set<std::string, std::less<>>& set, std::string_view key, bool on) {
  if (on) {
    set.emplace(key);
  } else if (auto it = set.find(key); it != set.end()) {
    set.erase(it);
  }
}

}  // namespace

void* open_framework(const char* path, int /*mode*/) {
  if (path == nullptr || !known_framework(path)) {
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.absent_frameworks.contains(std::string_view(path))) {
    return nullptr;
  }
  auto [it, inserted] = r.loaded.emplace(path);
  // The set's element is stable, so its address serves as the handle.
  return const_cast<std::string*>(&*it);
}

const ClassInfo* lookup_class(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const ClassInfo& c : kClasses) {
    if (c.name == name) {
      if (r.absent_classes.contains(name) || !r.loaded.contains(c.framework)) {
        return nullptr;
      }
      return &c;
    }
  }
  return nullptr;
}

namespace testing {

void set_framework_absent(std::string_view path, bool absent) {
  std::lock_guard lock(registry().mutex);
  mark(registry().absent_frameworks, path, absent);
}

void set_class_absent(std::string_view name, bool absent) {
  std::lock_guard lock(registry().mutex);
  mark(registry().absent_classes, name, absent);
}

}  // namespace testing
}  // namespace mac::av
