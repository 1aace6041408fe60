#include "platform/base/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace base {
namespace {

[[noreturn]] void missing(const char* what, const char* name) {
  std::fprintf(stderr, "quillmere: cannot load %s %s: %s\n", what, name, dlerror());
  std::abort();
}

}  // namespace

void* LazyLibrary::symbol(const char* name) {
  // dlopen counts references and serialises itself; the handle of a library that is already
  // open comes back at once. It is never closed: the functions stay in use until exit.
  void* handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    missing("library", soname_);
  }
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    missing("function", name);
  }
  return address;
}

}  // namespace base
