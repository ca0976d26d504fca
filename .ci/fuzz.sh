#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 60), starting from its committed seeds. Any crash,
# sanitizer report, leak, timeout or memory blow-up fails the script; the
# input that caused it is left in $FUZZ_ARTIFACTS (default: a temporary
# directory, printed) to be committed under fuzz/regressions/<target>/.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
artifacts=${FUZZ_ARTIFACTS:-$(mktemp -d "${TMPDIR:-/tmp}/uf2kit-fuzz.XXXXXX")}
mkdir -p "$artifacts"

cmake --preset fuzz
cmake --build --preset fuzz -j2
ctest --preset fuzz   # every seed and past finding still passes

status=0
for name in uf2_reader hex elf srec command_line board_id fat_volume fat_writer; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/uf2kit-corpus.XXXXXX")  # the committed seeds stay untouched
  echo "== fuzzing $name for ${seconds}s"
  if ! "build/fuzz/fuzz/${name}_fuzz" "$work" "fuzz/corpus/$name" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=12288 \
      -artifact_prefix="$artifacts/$name-" -print_final_stats=1 2>"$artifacts/$name.log"; then
    tail -n 60 "$artifacts/$name.log"
    echo "FAILED: $name; the input is in $artifacts" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$artifacts/$name.log" || true
  fi
  rm -rf "$work"
done
[ "$status" -eq 0 ] && echo "fuzzing found nothing"
exit "$status"
