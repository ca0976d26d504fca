#!/usr/bin/env bash
# Runs the tests of a preset with ctest and then names each skipped test with
# the reason it gave, which ctest itself keeps in its log but does not print.
#   tests/run.sh PRESET [more ctest arguments]
# Ends with ctest's status.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset=${1:?usage: tests/run.sh PRESET [ctest arguments]}
shift
ctest --preset "$preset" "$@"
status=$?
log=build/$preset/Testing/Temporary/LastTest.log
[[ -f $log ]] || exit "$status"
# A GoogleTest skip prints "FILE:LINE: Skipped" and its message up to
# "[  SKIPPED ]"; a CMake script test prints "SKIPPED: reason".
reasons=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; taking = 0; next }
  /: Skipped$/ { taking = 1; next }
  taking && /^\[  SKIPPED \]/ { taking = 0; next }
  taking { reason = reason (reason == "" ? "" : " ") $0; next }
  /^SKIPPED: / { reason = substr($0, 10) }
  /^Skip regular expression found in output/ {
    print "  " name ": " (reason == "" ? "(no reason given)" : reason)
  }' "$log")
if [[ -n $reasons ]]; then
  echo "Skipped tests and why:"
  echo "$reasons"
fi
exit "$status"
