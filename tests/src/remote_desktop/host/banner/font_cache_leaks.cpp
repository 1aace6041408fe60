// Fontconfig keeps its font cache for the life of the process, and cairo the per-connection
// records it makes for each X connection (its stack is not unwound past cairo, so the
// library is named as a whole); those are the
// libraries' own allocations. LeakSanitizer reads this hook at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libcairo.so\n";
}
