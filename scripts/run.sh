#!/usr/bin/env bash
# Installs what is needed, builds the application and runs its main job (the default bundle).
# Extra arguments go to the application: scripts/run.sh [--headless] [BUNDLE.js] [ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quillmere
exec ./build/default/app/quillmere "$@"
