#pragma once
// Run-time loading of the media frameworks and class lookup by name, as the media code does it
// on the original platform: the frameworks are opened by their install path and their classes
// are found by name only after the owning framework is loaded. On this platform both paths are
// served by the libmpv-backed player in this directory; tests can make a framework or a class
// absent to reach the callers' "not available" paths.
//
//   void* avf = mac::av::open_framework(mac::av::kAVFoundationPath, RTLD_LAZY | RTLD_LOCAL);
//   if (avf && mac::av::lookup_class("AVPlayer")) { ... }
//
// Every function may be called from any thread; nothing blocks.

#include <string_view>

namespace mac::av {

inline constexpr const char* kAVFoundationPath =
    "/System/Library/Frameworks/AVFoundation.framework/AVFoundation";
inline constexpr const char* kAVKitPath = "/System/Library/Frameworks/AVKit.framework/AVKit";
// Always loaded, as the application framework links it.
inline constexpr const char* kAppKitPath = "/System/Library/Frameworks/AppKit.framework/AppKit";

// A class known to the run time: its name and the framework that provides it.
struct ClassInfo {
  std::string_view name;
  std::string_view framework;
};

// The stand-in of dlopen for framework paths: a non-null handle when `path` is one of the known
// frameworks and is not marked absent; null otherwise (as dlopen of a missing file). `mode`
// takes the dlopen flags and is otherwise ignored. Opening marks the framework loaded for
// `lookup_class`; handles need no closing.
void* open_framework(const char* path, int mode);

// The class named `name` ("AVURLAsset", "AVPlayerItem", "AVPlayer", "AVPlayerView",
// "NSWindow"), or null when the name is unknown, marked absent, or its framework is not loaded.
const ClassInfo* lookup_class(std::string_view name);

namespace testing {
// Marks a framework path absent (or present again) for later `open_framework` calls.
void set_framework_absent(std::string_view path, bool absent);
// Marks a class absent (or present again) for later lookups.
void set_class_absent(std::string_view name, bool absent);
}  // namespace testing

}  // namespace mac::av
