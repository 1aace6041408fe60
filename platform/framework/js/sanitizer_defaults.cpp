// AddressSanitizer defaults for executables that host the JavaScript engine; ASAN_OPTIONS in
// the environment still overrides them.
//
// detect_stack_use_after_return moves locals into heap "fake frames", which the engine's
// conservative stack scan cannot see, so it would collect objects that are still in use.

#if defined(__SANITIZE_ADDRESS__)
#define QM_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_HAS_ASAN 1
#endif
#endif

#ifdef QM_HAS_ASAN
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=0";
}
#endif

#ifdef QM_HAS_ASAN
// The engine keeps its heap until exit, and fontconfig its font cache once the main window
// has drawn text (both also listed in tests/lsan.supp, for runs that set LSAN_OPTIONS
// themselves).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk\nleak:libfontconfig\n";
}
#endif
