#!/bin/sh
# expect_run.sh STATUS PATTERN COMMAND...
# Runs COMMAND and passes when it exits with STATUS and, unless PATTERN is "-", its standard
# error contains PATTERN (a fixed string).
expected="$1"
pattern="$2"
shift 2
err=$(mktemp)
"$@" 2>"$err"
status=$?
cat "$err" >&2
if [ "$status" -ne "$expected" ]; then
  echo "expected exit status $expected, got $status" >&2
  rm -f "$err"
  exit 1
fi
if [ "$pattern" != "-" ] && ! grep -qF -- "$pattern" "$err"; then
  echo "standard error lacks: $pattern" >&2
  rm -f "$err"
  exit 1
fi
rm -f "$err"
exit 0
