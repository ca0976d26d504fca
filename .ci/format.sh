#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says,
# with clang-format 14 (Debian 12's; other versions break some lines
# differently), and names each file that is not. To fix one:
#   clang-format -i FILE
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "$clang_format is not installed" >&2; exit 1; }
version=$("$clang_format" --version)
[[ $version == *" version 14."* ]] || echo "note: checking with $version, not clang-format 14" >&2

git rev-parse --is-inside-work-tree >/dev/null  # the sources checked are the tracked ones
mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.h')
offending=()
for source in "${sources[@]}"; do
  "$clang_format" --dry-run --Werror "$source" 2>/dev/null || offending+=("$source")
done

if ((${#offending[@]})); then
  echo "${#offending[@]} of ${#sources[@]} sources are not formatted as .clang-format says:" >&2
  printf '  %s\n' "${offending[@]}" >&2
  exit 1
fi
echo "all ${#sources[@]} sources are formatted"
