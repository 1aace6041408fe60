#pragma once
// A shared library that is opened on its first call instead of at process start. Large media
// libraries pull in hundreds of dependencies whose loading and relocation would otherwise
// dominate the start of every run, including the many that never play or record anything.
//
// A wrapper file defines each function the program uses with the library header's own
// declaration and forwards the call:
//
//   constinit base::LazyLibrary mpv(QM_MPV_SONAME);
//   extern "C" mpv_handle* mpv_create() { return QM_LAZY_CALL(mpv, mpv_create)(); }

namespace base {

// Constant-initialised and trivially destroyed: a library object at namespace scope is usable
// from any static constructor or destructor.
class LazyLibrary {
 public:
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `name` in the library, opening it first if needed. The library is a
  // dependency the package installs: a missing library or symbol ends the process with a
  // message naming it. Any thread.
  void* symbol(const char* name);

 private:
  const char* soname_;
};

}  // namespace base

// The library's function `fn`, looked up once per call site.
#define QM_LAZY_CALL(library, fn)                                                        \
  ([]() -> decltype(&fn) {                                                               \
    static const auto resolved = reinterpret_cast<decltype(&fn)>((library).symbol(#fn)); \
    return resolved;                                                                     \
  }())
