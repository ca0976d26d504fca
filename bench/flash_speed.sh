#!/usr/bin/env bash
# Wall time of flashing a 2 MiB UF2 file (4096 blocks) onto a simulated board
# that takes SECTOR_DELAY_US microseconds for every sector written (1000: about
# 500 KB/s, as a board on full-speed USB), with the progress line on and off,
# and, when given, with another uf2kit binary (an older build) for comparison.
# Linux, as root, with FUSE; the board is mounted under /media and removed
# again after each run.
#
# usage: bench/flash_speed.sh BUILD_DIR [OTHER_UF2KIT] [RUNS]
set -euo pipefail

build=${1:?usage: bench/flash_speed.sh BUILD_DIR [OTHER_UF2KIT] [RUNS]}
other=${2:-}
runs=${3:-3}
delay=${SECTOR_DELAY_US:-1000}
uf2kit=$build/cli/uf2kit
board=$build/tests/support/uf2kit_simulated_board
work=$(mktemp -d)
mount_point=/media/uf2kit-bench-$$/BOARD
trap 'fusermount3 -u -z "$mount_point" 2>/dev/null || true; rm -rf "$work" "/media/uf2kit-bench-$$"' EXIT

head -c $((1024 * 1024)) /dev/urandom >"$work/fw.bin"
"$uf2kit" -c -b 0x10000000 -f 0xe48bff56 -o "$work/fw.uf2" "$work/fw.bin" >/dev/null

# One flash: mounts a fresh board, writes the file, and prints the seconds.
flash_once() {
  mkdir -p "$mount_point"
  "$board" "$mount_point" --family 0xe48bff56 --flash-size 0x100000 \
    --sector-delay-us "$delay" 2>/dev/null &
  local pid=$!
  for _ in $(seq 100); do mountpoint -q "$mount_point" && break; sleep 0.05; done
  local start end
  start=$(date +%s.%N)
  "$@" -d "$mount_point" "$work/fw.uf2" >/dev/null 2>"$work/err"
  end=$(date +%s.%N)
  wait "$pid" 2>/dev/null || true
  echo "$end - $start" | bc
}

measure() {
  local label=$1
  shift
  local total=0 seconds
  for _ in $(seq "$runs"); do
    seconds=$(flash_once "$@")
    total=$(echo "$total + $seconds" | bc)
  done
  printf '%-32s %6.2f s (mean of %d)\n' "$label" "$(echo "scale=3; $total / $runs" | bc)" "$runs"
}

if [[ -n $other ]]; then measure "other build" "$other"; fi
measure "progress never" "$uf2kit" --progress never
measure "progress always" "$uf2kit" --progress always
