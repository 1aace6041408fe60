#pragma once
// Run-time loading of the screen-capture framework, as the capture code does it on the original
// platform: the framework is opened by its install path, its classes are found by name and its
// frame-information keys by symbol name. Here the framework is served by the sources in this
// directory (X11 or synthetic), and tests can make the framework, a class or a key absent to
// reach the callers' "unavailable" paths. Also the screen-recording permission check.
//
//   void* kit = open_framework(kScreenCaptureKitPath, RTLD_LAZY);
//   const std::string* status_key = kit ? lookup_constant(kit, "SCStreamFrameInfoStatus") :
//   nullptr;
//
// Any thread; nothing blocks.

#include <string>
#include <string_view>

namespace mac::screen_capture {

inline constexpr const char* kScreenCaptureKitPath =
    "/System/Library/Frameworks/ScreenCaptureKit.framework/ScreenCaptureKit";

// A non-null handle for the framework path unless it is marked absent; null otherwise (as
// dlopen of a missing file). `mode` takes the dlopen flags and is otherwise ignored.
void* open_framework(const char* path, int mode);

// True for "SCShareableContent", "SCContentFilter", "SCStreamConfiguration" and "SCStream" once
// the framework has been opened, unless marked absent.
bool lookup_class(std::string_view name);

// The value of a string constant of the framework ("SCStreamFrameInfoStatus",
// "SCStreamFrameInfoDirtyRects"), or null when unknown or marked absent. The value is the key
// under which samples carry that information; it lives for the whole process.
const std::string* lookup_constant(void* framework, std::string_view symbol);

// Whether the process may record the screen (no prompt).
bool preflight_screen_capture_access();

namespace testing {
void set_framework_absent(bool absent);
void set_class_absent(std::string_view name, bool absent);
void set_constant_absent(std::string_view symbol, bool absent);
void set_screen_capture_access(bool granted);
}  // namespace testing

}  // namespace mac::screen_capture
