#!/usr/bin/env bash
# Checks that need no build: every C++ file is clang-formatted, headers under a directory's
# internal/ are included only from that directory or its mirrored tests, and no temporary that
# g++ 12 mishandles shares a statement with co_await.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')

if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/qm-format.$$; then
  echo "clang-format: these files need formatting:" >&2
  grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error)' /tmp/qm-format.$$ | cut -d: -f1 | sort -u >&2
  status=1
fi
rm -f /tmp/qm-format.$$

for file in "${sources[@]}"; do
  while IFS= read -r include; do
    owner=${include%%/internal/*}
    case "$file" in
      "$owner"/* | tests/"$owner"/*) ;;
      *)
        echo "$file includes $include from outside $owner/" >&2
        status=1
        ;;
    esac
  done < <(grep -oE '^#include "[^"]*/internal/[^"]*"' "$file" | sed -E 's/^#include "(.*)"/\1/')
done

if ! python3 scripts/check_co_await.py "${sources[@]}"; then
  echo "co_await: name these temporaries before the await (see scripts/check_co_await.py)" >&2
  status=1
fi

exit "$status"
