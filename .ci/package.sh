#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks what it
# installs: the program runs, the man page renders without warnings, the shell
# completions load and complete, the public headers stand alone, and a separate
# CMake project finds the package with find_package(uf2kit) and links it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source_dir=$PWD

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package check failed: $*" >&2; exit 1; }

echo "== build the Debian package"
rm -rf build/package/deb
cmake --workflow --preset package
debs=(build/package/deb/uf2kit_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one .deb in build/package/deb"
deb=${debs[0]}
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
version=$(dpkg-deb --field "$deb" Version)

root=$scratch/root
dpkg -x "$deb" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for installed in \
    usr/bin/uf2kit \
    usr/share/man/man1/uf2kit.1 \
    usr/share/bash-completion/completions/uf2kit \
    usr/share/zsh/vendor-completions/_uf2kit \
    usr/include/uf2kit/uf2kit.h \
    usr/include/uf2kit/bytes.h \
    usr/include/uf2kit/drives.h \
    usr/include/uf2kit/version.h \
    "usr/lib/$multiarch/libuf2kit_formats.a" \
    "usr/lib/$multiarch/libuf2kit_drives.a" \
    "usr/lib/$multiarch/cmake/uf2kit/uf2kitConfig.cmake" \
    "usr/lib/$multiarch/cmake/uf2kit/uf2kitConfigVersion.cmake"; do
  [[ -f $root/$installed ]] || fail "$installed is not in the package"
done
leaked=$(find "$root" -path '*/cli/*' -o -name 'uf2kit_cli*')
if [[ -n $leaked ]]; then
  fail "the command-line layer leaked into the package"
fi
# A dynamically linked program must declare the shared libraries it needs.
if [[ $(readelf -d "$root/usr/bin/uf2kit") == *NEEDED* ]]; then
  [[ $(dpkg-deb --field "$deb" Depends) == *libc6* ]] || fail "the package declares no dependency on libc6"
fi

echo "== cmake --install honours another prefix"
# Every install destination is relative, so the same build installs anywhere.
cmake --install build/package --prefix "$scratch/prefix" >/dev/null
for installed in bin/uf2kit share/man/man1/uf2kit.1 share/bash-completion/completions/uf2kit \
    share/zsh/vendor-completions/_uf2kit include/uf2kit/uf2kit.h \
    "lib/$multiarch/libuf2kit_formats.a" "lib/$multiarch/cmake/uf2kit/uf2kitConfig.cmake"; do
  [[ -f $scratch/prefix/$installed ]] || fail "cmake --install --prefix did not put $installed there"
done

echo "== the installed program converts the example image"
uf2kit=$root/usr/bin/uf2kit
[[ $("$uf2kit" --help) == "usage: uf2kit "* ]] || fail "uf2kit --help"
image=$source_dir/examples/blink.bin
image_size=$(stat -c %s "$image")
uf2_size=$(( (image_size + 255) / 256 * 512 ))
output=$("$uf2kit" -c "$image" -o "$scratch/blink.uf2")
expected="Converting to uf2, output size: $uf2_size, start address: 0x2000
Wrote $uf2_size bytes to $scratch/blink.uf2."
[[ $output == "$expected" ]] || fail "unexpected output from the installed uf2kit: $output"
[[ $(stat -c %s "$scratch/blink.uf2") == "$uf2_size" ]] || fail "blink.uf2 has the wrong size"
[[ $(head -c 8 "$scratch/blink.uf2" | od -An -tx1 | tr -d ' \n') == "5546320a57515d9e" ]] ||
  fail "blink.uf2 does not start with the UF2 magics"

echo "== the man page renders without warnings"
man_page=$root/usr/share/man/man1/uf2kit.1
warnings=$(groff -ww -man -z "$man_page" 2>&1) || fail "groff failed: $warnings"
[[ -z $warnings ]] || fail "groff warnings: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" 2>"$scratch/man.err")
[[ ! -s $scratch/man.err ]] || fail "man -l warnings: $(cat "$scratch/man.err")"
grep -q "^\.TH UF2KIT 1 .* \"uf2kit $version\"" "$man_page" ||
  fail "the man page does not name version $version in its title line"
for section in NAME SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$rendered" || fail "the man page has no $section section"
done
for option in --base --output --device --list --convert --family --carray --wait --select --touch \
    --help --version --info --json --name --expect-restart; do
  grep -q -- "$option" <<<"$rendered" || fail "the man page does not document $option"
done

echo "== the bash completion loads and completes"
bash_completion=$root/usr/share/bash-completion/completions/uf2kit
bash -n "$bash_completion"
mkdir "$scratch/files" && touch "$scratch/files/firmware.bin" "$scratch/files/firmware.hex"
# Prints the completions bash offers for the words given, the last one being completed.
bash_complete() {
  (cd "$scratch/files" && bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _uf2kit
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' _ "$bash_completion" "$@")
}
check_bash() {
  local expected=$1; shift
  local got; got=$(bash_complete "$@")
  [[ $got == "$expected" ]] || fail "bash completion of '$*': got '$got', expected '$expected'"
}
check_bash "--carray --convert " uf2kit --c
check_bash "--as --base --carray --convert --device --expect-restart --family --gap-fill --help --info --json --list --name --output --progress --select --touch --unchecked --version --wait -C -O -V -b -c -d -e -f -h -i -l -n -o -s -t -w " uf2kit -
check_bash "bin binary c hex ihex srec uf2 " uf2kit -O ""
check_bash "always auto never " uf2kit --progress ""
check_bash " " uf2kit --wait ""  # nothing offered
check_bash " " uf2kit -s ""
check_bash " " uf2kit --name ""
check_bash "SAMD21 SAMD51 STM32F1 STM32F4 " uf2kit -f s
check_bash "ATMEGA32 NRF52 SAMD21 SAMD51 STM32F1 STM32F4 " uf2kit --family ""
check_bash "NRF52 " uf2kit --family = n
check_bash "firmware.bin firmware.hex " uf2kit -c fir
check_bash "firmware.hex " uf2kit -c -o firmware.h
check_bash "firmware.bin firmware.hex " uf2kit -t fir  # no serial port by that name: any file

if command -v zsh >/dev/null; then
  echo "== the zsh completion loads and completes"
  zsh_completion_dir=$root/usr/share/zsh/vendor-completions
  zsh -n "$zsh_completion_dir/_uf2kit"
  # Types a command line into an interactive zsh, presses Tab twice and prints
  # what zsh lists, waiting for markers rather than for fixed times.
  cat >"$scratch/complete.zsh" <<'ZSH'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1=; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D; LISTMAX=1000; print X''READY"
zpty -r z out '*XREADY*' || exit 1
zpty -n -w z "$2"$'\t\t'
sleep 1
zpty -w z $'\x15print X\'\'DONE'
zpty -r z out '*XDONE*' || exit 1
zpty -d z
print -r -- "$out"
ZSH
  zsh_complete() {
    (cd "$scratch/files" && timeout 60 zsh -f "$scratch/complete.zsh" "$zsh_completion_dir" "$1") |
      sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r'
  }
  listed=$(zsh_complete "uf2kit --family ")
  for family in SAMD21 SAMD51 NRF52 STM32F1 STM32F4 ATMEGA32; do
    grep -q "$family" <<<"$listed" || fail "zsh does not complete the family $family: $listed"
  done
  listed=$(zsh_complete "uf2kit --")
  for option in --base --output --device --list --convert --family --carray --wait --select \
      --touch --help --version --info --json --name --expect-restart --as --gap-fill --unchecked \
      --progress; do
    grep -q -- "$option" <<<"$listed" || fail "zsh does not complete $option: $listed"
  done
  listed=$(zsh_complete "uf2kit -c -o fir")
  grep -q "firmware.bin" <<<"$listed" || fail "zsh does not complete file names after -o: $listed"
  listed=$(zsh_complete "uf2kit -t fir")
  grep -q "firmware.bin" <<<"$listed" || fail "zsh does not complete file names after -t: $listed"
else
  echo "== zsh is not installed: its completion is not checked"
fi

echo "== the public headers stand alone"
include_dir=$root/usr/include
while IFS= read -r header; do
  echo "#include \"$header\"" |
    c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$include_dir" -x c++ - ||
    fail "$header does not compile on its own"
done < <(cd "$include_dir" && find uf2kit -name '*.h' | sort)
# Public headers include each other as <uf2kit/...> only; private ones stay out.
grep -rqE '#include "' "$include_dir/uf2kit" && fail "an installed header includes a private header"
for private in block_encoding.h large_buffer.h piece_buffer.h wmic_output.h; do
  [[ -z $(find "$include_dir" -name "$private") ]] || fail "the private header $private is installed"
done

echo "== an example project finds the package and calls the conversions"
cmake -S examples/library -B "$scratch/example" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release
cmake --build "$scratch/example" -j2
example_output=$("$scratch/example/uf2_blocks" "$image")
[[ $example_output == "$((uf2_size / 512)) blocks
round trip ok" ]] || fail "the example printed: $example_output"
[[ $("$scratch/example/uf2_blocks") == "1 blocks"$'\n'"round trip ok" ]] ||
  fail "the example on its built-in buffer"

echo "== package checks passed"
