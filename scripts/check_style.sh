#!/usr/bin/env bash
# Checks that need no build: every C++ file is clang-formatted, headers under a directory's
# internal/ are included only from that directory or its mirrored tests, and no temporary that
# g++ 12 mishandles shares a statement with co_await. When a build left a compile database,
# clang-tidy (.clang-tidy) also looks at the C++ files the last commit changed; only those, so
# the check stays quick. Its findings are warnings and do not fail the check.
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

tidy_changed_files() {
  local database
  database=$(ls -t build/*/compile_commands.json 2>/dev/null | head -n 1 || true)
  if [[ -z "$database" ]] || ! command -v clang-tidy >/dev/null; then
    return 0
  fi
  local file files=()
  while IFS= read -r file; do
    # Files outside this build (macOS-only, fuzz-only) have no compile command.
    if grep -qF "\"file\": \"$PWD/$file\"" "$database"; then
      files+=("$file")
    fi
  done < <(git diff --name-only --diff-filter=d HEAD~1 HEAD -- '*.cpp' '*.cc' 2>/dev/null)
  if ((${#files[@]} == 0)); then
    return 0
  fi
  # The database may come from g++: ignore its own warning options, and tell clang what the
  # build tells clang++ about Asio's coroutines. A file it cannot parse is reported, not fatal:
  # the compilers judge what builds.
  if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P 4 clang-tidy -p "$(dirname "$database")" \
    --quiet --extra-arg=-Wno-unknown-warning-option \
    --extra-arg=-DASIO_HAS_CO_AWAIT=1 --extra-arg=-DASIO_HAS_STD_COROUTINE=1 2>/dev/null; then
    echo "clang-tidy could not check every changed file" >&2
  fi
}
tidy_changed_files

exit "$status"
