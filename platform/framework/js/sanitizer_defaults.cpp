// AddressSanitizer defaults for executables that host the JavaScript engine; ASAN_OPTIONS in
// the environment still overrides each of them.
//
// - detect_stack_use_after_return moves locals into heap "fake frames", which the engine's
//   conservative stack scan cannot see, so it would collect objects that are still in use.
// - Asio's aligned_new/aligned_delete differ between translation units that include an Asio
//   header before any standard header and those that do not (ASIO_HAS_STD_ALIGNED_ALLOC is
//   then set in some and not in others), which ASan reports as operator new vs free. glibc's
//   free takes both; the check stays off until the build pins that macro for every unit.

#if defined(__SANITIZE_ADDRESS__)
#define QM_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_HAS_ASAN 1
#endif
#endif

#ifdef QM_HAS_ASAN
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=0:alloc_dealloc_mismatch=0";
}
#endif

#ifdef QM_HAS_ASAN
// The engine keeps its heap until exit (also listed in tests/lsan.supp, for runs that set
// LSAN_OPTIONS themselves).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk\n";
}
#endif
