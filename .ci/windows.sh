#!/usr/bin/env bash
# Windows: cross-compiles the program and its tests with mingw-w64 and runs
# the tests under wine, in a wine prefix of our own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/uf2kit-wineprefix-$(id -u)}"
mkdir -p "$WINEPREFIX"

# Windows names reach Linux file names through the locale's character set:
# UTF-8 here, whatever the caller's locale. The name tests also run under the
# ANSI code pages that wine takes from a Russian and a Japanese locale.
for locale in ru_RU ja_JP; do
  locale -a | grep -qx "$locale.utf8" || localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
done
export LC_ALL=C.UTF-8

cmake --preset windows
cmake --build --preset windows -j2

# A persistent wine server, and wine's helper processes started off our
# pipes: otherwise they hold ctest's output open, or the first tests time out
# while the prefix is being made. `wineserver -p` does nothing if a server
# for this prefix already runs, so stop any left over first.
wineserver -k >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1

# A drive letter for the flashing tests: U: is a directory of the prefix,
# mapped once wineboot has made the prefix (file access sees it at once).
export UF2KIT_TEST_DRIVE=U:
mkdir -p "$WINEPREFIX/uf2kit-drive-u"
ln -sfn "$WINEPREFIX/uf2kit-drive-u" "$WINEPREFIX/dosdevices/u:"

ctest --preset windows
