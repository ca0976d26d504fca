#!/bin/bash
# Times whole uf2kit processes against the general tools a firmware developer
# already has, on the same inputs, and prints medians with the range of the
# runs beside them, ratios and peak memory as a Markdown table, then the user
# and system time of the large HEX job.
#
#   bench/compare.sh [BUILD_DIR]      (default: build/bench, made by the "bench" preset)
#
# Inputs are generated deterministically outside the repository, in
# $UF2KIT_BENCH_DIR (default: $TMPDIR/uf2kit-bench or /tmp/uf2kit-bench).
# RUNS sets the number of timed runs of each command (default 7; ten times as
# many for the 256 KiB jobs).
# Needs hyperfine, GNU time (/usr/bin/time), objcopy (binutils) and xxd.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/bench}" && pwd)
uf2kit=$build/cli/uf2kit
make_input=$build/bench/uf2kit_bench_input
make_elf=$build/bench/uf2kit_bench_elf
work=${UF2KIT_BENCH_DIR:-${TMPDIR:-/tmp}/uf2kit-bench}
runs=${RUNS:-7}

for tool in hyperfine /usr/bin/time objcopy xxd "$uf2kit" "$make_input" "$make_elf"; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool not found" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in "$repo"/*) echo "compare.sh: keep $work outside the repository" >&2; exit 1 ;; esac

MiB=$((1024 * 1024))

# Inputs, made once and reused while their sizes match.
make_binary() {  # NAME SIZE SEED
  if [ "$(stat -c %s "$work/$1" 2>/dev/null || echo -1)" != "$2" ]; then
    "$make_input" "$2" "$3" >"$work/$1"
  fi
}
make_binary image64.bin $((64 * MiB)) 1
make_binary image16.bin $((16 * MiB)) 2
make_binary image256k.bin $((256 * 1024)) 3
[ "$work/image64.srec" -nt "$work/image64.bin" ] || objcopy -I binary -O srec "$work/image64.bin" "$work/image64.srec"
for name in image64 image256k; do
  [ "$work/$name.hex" -nt "$work/$name.bin" ] || objcopy -I binary -O ihex "$work/$name.bin" "$work/$name.hex"
  [ "$work/$name.uf2" -nt "$work/$name.bin" ] || "$uf2kit" -c -o "$work/$name.uf2" "$work/$name.bin" >/dev/null
done

# 16,384 segments of 4 KiB, 256 KiB apart: 64 MiB of image spread over 4 GiB.
[ -s "$work/spread.elf" ] || "$make_elf" 16384 4096 0x40000 >"$work/spread.elf"
# 16 segments of 4 MiB, one after the other from 0: an application of 64 MiB.
[ -s "$work/app64.elf" ] || "$make_elf" 16 $((4 * MiB)) $((4 * MiB)) >"$work/app64.elf"

# The size of an input; FILE@ADDRESS is FILE's.
size_of() { stat -c %s "${1%@*}"; }

# Wall times in seconds of one command, run RUNS times after two warm-ups:
# "MEDIAN MIN MAX USER SYSTEM", the last two the mean CPU time per run. Two,
# because each run's output replaces the one before only once it is whole:
# the first timed run after a single warm-up still writes into memory the
# system has not handed out before, which on a virtual machine costs that run
# alone up to twice the others' time.
timings() {  # RUNS OUTPUT_FILE COMMAND...
  local runs=$1 output=$2 csv=$work/timing.csv
  shift 2
  hyperfine -N --style none --warmup 2 --runs "$runs" --output "$output" --export-csv "$csv" \
    "$(printf '%q ' "$@")" >/dev/null 2>&1
  awk -F, 'NR == 2 { print $4, $7, $8, $5, $6 }' "$csv"
}

# Peak resident memory in bytes of one run.
peak_bytes() {
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1
  echo $(( $(tail -n 1 "$work/peak") * 1024 ))
}

ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
# A median with the range of the runs beside it: "MEDIAN ms (MIN–MAX)".
ranged() {  # MEDIAN MIN MAX
  awk -v m="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f ms (%.1f–%.1f)", m * 1000, a * 1000, b * 1000 }'
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

echo "| Job | uf2kit | Reference | Reference time | Ratio | Target | Peak memory | Bound |"
echo "|---|---|---|---|---|---|---|---|"

# What a HEX conversion holds besides its input: the image gathered by pages,
# each 256 bytes with its address and its entry in the page index.
pages_of() { echo $(( ($(size_of "$1") + 255) / 256 * 320 )); }

# One row: the uf2kit run, the reference run, the target ratio. HELD is what
# the run may hold in memory besides 16 MiB: inputs are read in pieces and
# every output streams to its file, so only an image gathered whole counts.
job() {  # TITLE INPUT OUTPUT TARGET HELD REFERENCE_TITLE REFERENCE_OUTPUT -- UF2KIT_ARGS... -- REFERENCE...
  local title=$1 input=$2 output=$3 target=$4 held=$5 reference_title=$6 reference_output=$7
  shift 8
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  rm -f "$output"
  local tool reference peak bound job_runs=$runs
  # A run of a few milliseconds swings by a millisecond: small jobs get ten times the runs.
  [ "$(size_of "$input")" -ge "$MiB" ] || job_runs=$((runs * 10))
  read -r -a tool < <(timings "$job_runs" /dev/null "$uf2kit" -c "${args[@]}" -o "$output" "$input")
  peak=$(peak_bytes "$uf2kit" -c "${args[@]}" -o "$output" "$input")
  bound=$(( held + 16 * MiB ))
  read -r -a reference < <(timings "$job_runs" "$reference_output" "$@")
  cpu_times+=("| $title | $(ms "${tool[3]}") | $(ms "${tool[4]}") | $(awk -v a="${tool[1]}" -v b="${tool[2]}" 'BEGIN { printf "%.2f", b / a }') |")
  awk -v t="$title" -v a="$(ranged "${tool[@]:0:3}")" -v rt="$reference_title" -v b="$(ranged "${reference[@]:0:3}")" \
      -v x="${tool[0]}" -v y="${reference[0]}" -v target="$target" \
      -v p="$(mib "$peak")" -v m="$(mib "$bound")" -v ok="$([ "$peak" -le "$bound" ] && echo "" || echo " (over)")" \
      'BEGIN { printf "| %s | %s | %s | %s | %.2f | ≤ %s | %s | %s%s |\n", t, a, rt, b, x / y, target, p, m, ok }'
}

out=$work/out
copy_target=$work/copy
cpu_times=()

job "HEX → UF2, 64 MiB image ($(mib "$(size_of "$work/image64.hex")") of text)" "$work/image64.hex" "$out.uf2" 0.15 \
  "$(pages_of "$work/image64.bin")" "objcopy -I ihex -O binary" /dev/null -- -- \
  objcopy -I ihex -O binary "$work/image64.hex" "$out.objcopy.bin"
job "S-record → UF2, 64 MiB image ($(mib "$(size_of "$work/image64.srec")") of text)" "$work/image64.srec" "$out.uf2" 0.25 \
  "$(pages_of "$work/image64.bin")" "objcopy -I srec -O binary" /dev/null -- -- \
  objcopy -I srec -O binary "$work/image64.srec" "$out.objcopy.bin"
job "C array, 16 MiB" "$work/image16.bin" "$out.h" 0.1 0 "xxd -i" "$out.xxd.h" -- -C -- xxd -i "$work/image16.bin"
job "binary → UF2, 64 MiB" "$work/image64.bin" "$out.uf2" 1.5 0 "cp of 128 MiB" /dev/null -- -- \
  cp "$work/image64.uf2" "$copy_target"
job "UF2 → binary, 128 MiB" "$work/image64.uf2" "$out.bin" 1.5 "$(size_of "$work/image64.bin")" "cp of 64 MiB" /dev/null -- -- \
  cp "$work/image64.bin" "$copy_target"
# Here the bound is the point: the time is mostly the system preparing the
# 66 MiB of pages and the 128 MiB output, and the target is loose.
job "ELF → UF2, 16,384 segments 256 KiB apart" "$work/spread.elf" "$out.uf2" 5 \
  "$(pages_of "$work/image64.bin")" "cp of 128 MiB" /dev/null -- -- cp "$work/image64.uf2" "$copy_target"
job "binary → UF2, 256 KiB" "$work/image256k.bin" "$out.uf2" 2 0 "true" /dev/null -- -- true
job "UF2 → binary, 256 KiB" "$work/image256k.uf2" "$out.bin" 2 "$(size_of "$work/image256k.bin")" "true" /dev/null -- -- true
job "HEX → UF2, 256 KiB" "$work/image256k.hex" "$out.uf2" 2 "$(pages_of "$work/image256k.bin")" "true" /dev/null -- -- true
job "C array, 256 KiB" "$work/image256k.bin" "$out.h" 2 0 "true" /dev/null -- -C -- true

# Several inputs, and the writers of Intel HEX and S-record. The merge is
# measured against converting each input alone, one after the other; its
# bound is the 128 MiB image gathered by pages, and the ELF input's own pages,
# gathered before they join it.
job "ELF 64 MiB + binary 64 MiB at 0x10000000 → one UF2" "$work/image64.bin@0x10000000" "$out.uf2" 1.2 \
  $(( $(pages_of "$work/image64.bin") * 3 )) \
  "each alone, one after the other" /dev/null -- "$work/app64.elf" -- \
  sh -c "'$uf2kit' -c -o '$out.a.uf2' '$work/app64.elf' >/dev/null && '$uf2kit' -c -b 0x10000000 -o '$out.b.uf2' '$work/image64.bin' >/dev/null"
job "binary → HEX, 64 MiB" "$work/image64.bin" "$out.hex" 0.5 0 \
  "objcopy -I binary -O ihex" /dev/null -- -O hex -- \
  objcopy -I binary -O ihex "$work/image64.bin" "$out.objcopy.hex"
job "binary → S-record, 64 MiB" "$work/image64.bin" "$out.srec" 0.5 0 \
  "objcopy -I binary -O srec" /dev/null -- -O srec -- \
  objcopy -I binary -O srec "$work/image64.bin" "$out.objcopy.srec"

rm -f "$out".* "$copy_target" "$work/timing.csv" "$work/peak"
echo
echo "Medians of $runs runs each ($((runs * 10)) for the 256 KiB jobs) after two warm-ups, on $(nproc) cores,"
echo "with the fastest and slowest run in brackets; peak memory is the maximum resident set."
echo "Bound: 16 MiB, and for UF2 input the image it unpacks to; for HEX, S-record and ELF input and several inputs"
echo "the image gathered by pages. Inputs are read in pieces; outputs stream to their files."
echo "Load average while measured: $(cut -d ' ' -f 1-3 /proc/loadavg 2>/dev/null || echo unknown)."
echo
echo "| Job | uf2kit user time | system time | slowest / fastest run |"
echo "|---|---|---|---|"
printf '%s\n' "${cpu_times[0]}"
