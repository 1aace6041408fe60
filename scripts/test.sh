#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: every fuzzer for a short
# bounded time; all unit, integration and acceptance tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, once built by g++ and once by clang (the two compilers lay out
# coroutine frames and temporaries differently, so a lifetime fault may show under one only;
# the clang build is also the clang warnings check); the concurrency tests under
# ThreadSanitizer; and last the optimised application.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_style.sh

jobs=$(nproc)
# Repeated runs on one machine reuse earlier compilations; paths are taken relative to the
# checkout, so another clone of the same tree hits the same cache entries.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi
# Each stage's duration, printed at the end so that slow stages are easy to spot.
timings=()
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-24s %5d s' "$name" $((SECONDS - start)))")
}

stage "fuzz build" eval \
  'cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" --target fuzzers'
stage "fuzz run" ctest --preset fuzz

stage "asan (g++) build" eval 'cmake --preset asan >/dev/null && cmake --build --preset asan -j "$jobs"'
stage "asan (g++) tests" ctest --preset asan -LE fuzz

stage "asan (clang) build" eval \
  'cmake --preset clang-asan >/dev/null && cmake --build --preset clang-asan -j "$jobs"'
stage "asan (clang) tests" ctest --preset clang-asan -LE fuzz

# ThreadSanitizer slows everything down: only the tests that exercise threads, and only what
# they need is built.
stage "tsan build" eval \
  'cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" --target concurrency_tests'
stage "tsan tests" ctest --preset tsan -L concurrency

# The optimised application that scripts/run.sh builds: g++ warns differently at -O2.
stage "app (optimised) build" eval \
  'cmake --preset default >/dev/null && cmake --build --preset default -j "$jobs" --target quillmere'

printf '%s\n' "Stage times:" "${timings[@]}"
