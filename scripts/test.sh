#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: every fuzzer for a short
# bounded time (clang build, which is also the clang warnings check), then all unit,
# integration and acceptance tests under AddressSanitizer and UndefinedBehaviorSanitizer (g++),
# and last the optimised application.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_style.sh

jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -LE fuzz

# The optimised application that scripts/run.sh builds: g++ warns differently at -O2.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target quillmere
