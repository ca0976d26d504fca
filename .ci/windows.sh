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
start_wine() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot </dev/null >/dev/null 2>&1
}
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
stop_wine
start_wine

# Drive letters for the tests, each a directory of the prefix, made once
# wineboot has made the prefix. Both are removable ("floppy") drives, as a
# board's drive is. U: is only a directory, which wine reports as NTFS.
# V: also has a FAT file system on a loop device where one can be set up
# (as root), so that wine reports it as FAT; its files still come from the
# directory.
export UF2KIT_TEST_DRIVE=U:
dosdevices="$WINEPREFIX/dosdevices"
mkdir -p "$WINEPREFIX/uf2kit-drive-u" "$WINEPREFIX/uf2kit-drive-v"
ln -sfn "$WINEPREFIX/uf2kit-drive-u" "$dosdevices/u:"
wine reg add 'HKLM\Software\Wine\Drives' /v u: /d floppy /f </dev/null >/dev/null 2>&1
fat_image="$WINEPREFIX/uf2kit-drive-v.img"
loop=""
rm -f "$dosdevices/v:" "$dosdevices/v::" "$fat_image"
port_holders=()
cleanup() {
  stop_wine
  rm -f "$dosdevices/v:" "$dosdevices/v::" "$fat_image"
  if [[ -n "$loop" ]]; then losetup -d "$loop" || true; fi
  for holder in "${port_holders[@]}"; do kill "$holder" 2>/dev/null || true; done
  chattr -i "$WINEPREFIX/uf2kit-locked-folder" 2>/dev/null || true
}
trap cleanup EXIT
if PATH="$PATH:/usr/sbin:/sbin" mkfs.vfat -C -n FATDRIVE "$fat_image" 1024 >/dev/null 2>&1 &&
  loop=$(losetup -f --show "$fat_image" 2>/dev/null); then
  ln -sfn "$WINEPREFIX/uf2kit-drive-v" "$dosdevices/v:"
  ln -sfn "$loop" "$dosdevices/v::"
  wine reg add 'HKLM\Software\Wine\Drives' /v v: /d floppy /f </dev/null >/dev/null 2>&1
  export UF2KIT_TEST_FAT_DRIVE=V:
else
  echo "No loop device: the test of a FAT drive found through Windows' volume list is skipped"
fi
# COM ports: pseudo-terminals standing in for serial ports, each entered in
# wine's port list, from which wine makes the port and lists it among the
# system's serial ports as Windows does. `script` (util-linux) holds the
# other end open, so the speed a program sets stays for a test to read, and
# copies what a program writes to the port into a log. COM15 stands in for a
# board's USB serial port in the --touch tests: a number from 10 on, which
# Windows reaches only as \\.\COM15. COM1 is the port that device names
# such as com1.uf2 would reach: its log must stay empty.
windows_path() { local path=$1; echo "Z:${path//\//\\}"; }
start_port() { # NUMBER: the pseudo-terminal's name, once `script` holds it
  local name="$WINEPREFIX/uf2kit-com$1-name"
  rm -f "$name" "$WINEPREFIX/uf2kit-com$1.log" "$dosdevices/com$1"
  script -q -c "tty >'$name.tmp' && mv '$name.tmp' '$name' && exec sleep infinity" \
    /dev/null </dev/null >"$WINEPREFIX/uf2kit-com$1.log" 2>&1 &
  port_holders+=($!)
  for _ in $(seq 50); do [[ -s $name ]] && break; sleep 0.1; done
  if [[ -s $name ]] && [[ $(cat "$name") == /dev/* ]]; then
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$1" /d "$(cat "$name")" /f </dev/null >/dev/null 2>&1
    return 0
  fi
  return 1
}
if start_port 15; then
  export UF2KIT_TEST_COM_PORT=COM15
else
  echo "No pseudo-terminal: the test of --touch on a COM port is skipped"
fi
if start_port 1; then
  export UF2KIT_TEST_DEVICE_PORT=COM1
  UF2KIT_TEST_DEVICE_PORT_LOG=$(windows_path "$WINEPREFIX/uf2kit-com1.log")
  export UF2KIT_TEST_DEVICE_PORT_LOG
else
  echo "No pseudo-terminal: the tests of device names are run without a port behind COM1"
fi
# A folder no file can be added to, holding a file that may be written:
# immutable (chattr +i), which binds root too, where the file system allows.
locked="$WINEPREFIX/uf2kit-locked-folder"
chattr -i "$locked" 2>/dev/null || true
rm -rf "$locked"
mkdir -p "$locked"
printf 'old contents' >"$locked/existing.uf2"
if chattr +i "$locked" 2>/dev/null; then
  UF2KIT_TEST_LOCKED_FOLDER=$(windows_path "$locked")
  export UF2KIT_TEST_LOCKED_FOLDER
else
  echo "No immutable folder (chattr +i): the test of an output written in place is skipped"
fi
# Drive types, new drive letters and COM ports are read when the server starts.
stop_wine
start_wine

ctest --preset windows
