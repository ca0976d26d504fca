#!/bin/bash
# Peak memory of a binary image converted from standard input (a pipe, and a
# file redirected to it) beside the same image named as INPUT. The README's
# bound is 16 MiB for each, whatever the size: the input is read in pieces (a
# pipe through a temporary file).
#
#   bench/stdin_memory.sh [BUILD_DIR] [MiB]   (defaults: build/default, 1024)
#
# The input is generated outside the repository, in $UF2KIT_BENCH_DIR
# (default: $TMPDIR/uf2kit-bench or /tmp/uf2kit-bench). Needs GNU time
# (/usr/bin/time).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/default}" && pwd)
mib=${2:-1024}
uf2kit=$build/cli/uf2kit
work=${UF2KIT_BENCH_DIR:-${TMPDIR:-/tmp}/uf2kit-bench}

for tool in /usr/bin/time "$uf2kit"; do
  command -v "$tool" >/dev/null || { echo "stdin_memory.sh: $tool not found" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in "$repo"/*) echo "stdin_memory.sh: keep $work outside the repository" >&2; exit 1 ;; esac

input=$work/stdin$mib.bin
bytes=$((mib * 1024 * 1024))
if [ "$(stat -c %s "$input" 2>/dev/null || echo -1)" != "$bytes" ]; then
  head -c "$bytes" /dev/urandom >"$input"
fi

# Peak resident memory of uf2kit alone, in MiB, with the shell line given.
peak_mib() {  # SHELL_LINE (uf2kit is "$u", the input "$in")
  u=$uf2kit in=$input /usr/bin/time -f '%M' -o "$work/peak" bash -c "$1" >/dev/null 2>&1
  awk '{ printf "%.1f", $1 / 1024 }' "$work/peak"
}

bound=16.0
echo "| ${mib} MiB image to UF2 | peak memory | bound |"
echo "|---|---|---|"
echo "| named as INPUT | $(peak_mib 'exec "$u" -c -o /dev/null "$in"') MiB | $bound MiB |"
echo "| standard input, a file | $(peak_mib 'exec "$u" -c -o /dev/null - <"$in"') MiB | $bound MiB |"
# GNU time measures the largest process of the pipeline's: cat stays small.
echo "| standard input, a pipe | $(peak_mib 'cat "$in" | "$u" -c -o /dev/null -') MiB | $bound MiB |"
