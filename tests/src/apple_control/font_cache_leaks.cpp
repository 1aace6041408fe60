// Fontconfig keeps its font cache for the life of the process; those are the library's own
// allocations, not leaks of ours. LeakSanitizer reads this hook at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
