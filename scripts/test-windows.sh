#!/usr/bin/env bash
# Cross-builds the engine, kelburn-cli and the engine tests for 64-bit and for 32-bit Windows with
# mingw-w64 and runs the tests under Wine: headless, in a Wine prefix of the 64-bit build folder's
# own, where the 32-bit programs run too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_WIN_BUILD_DIR:-$top/build-win}
build32=${KELBURN_WIN32_BUILD_DIR:-$top/build-win32}
start=$SECONDS
# Wine's 32-bit half is a package of the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
fi
"$top/scripts/apt-install.sh" "$top/scripts/apt-packages-windows.txt"

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko install prompts, and no display: the tests need neither. Wine's own ASPI
# library is switched off (only a native one loads): the prefix is a machine without one, as the
# tests expect, and a test library copied under the system's name is taken where it lies.
export WINEDLLOVERRIDES="mscoree,mshtml=;wnaspi32=n"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# A persistent server (one already serving the prefix answers 2 and will do), and one program run
# to bring up the prefix and Wine's services: without it each test with a piped stderr waits for
# them, and test discovery can hang.
wineserver -p || [ $? -eq 2 ]
trap 'wineserver -k || true' EXIT
# A prefix made by another Wine installation (before its 32-bit half came, say) cannot start
# programs: it is made anew.
if ! wine cmd /c exit 0 </dev/null >/dev/null 2>&1; then
  wineserver -k || true
  rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
  wineserver -p || [ $? -eq 2 ]
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
fi

for b in "$build:mingw-w64" "$build32:mingw-w64-i686"; do
  cmake -S "$top" -B "${b%%:*}" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/${b#*:}.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELBURN_BENCH=OFF >/dev/null
  cmake --build "${b%%:*}" -j"$(nproc)" --target kelengine kelburn-cli engine_tests
done
echo "Both Windows builds took $((SECONDS - start)) s"

# kelburn-cli lists a folder under Wine as it does on Linux.
sample=$build/cli-sample
rm -rf "$sample" && mkdir -p "$sample/Documents/2009" "$sample/Empty folder"
printf 'Kelburn sample\n' >"$sample/README"
printf 'Minutes of the meeting\n' >"$sample/Documents/2009/Meeting minutes (final).txt"
echo "kelburn-cli ls under Wine:"
listing=$(wine "$build/cli/kelburn-cli.exe" ls "$(winepath -w "$sample")" </dev/null | tr -d '\r')
echo "$listing"
grep -q $'^\\\\cli-sample\\\\Documents\\\\2009\\\\Meeting minutes (final).txt\t[^\t]*\t23\t' <<<"$listing"

# An image made under Wine: a Linux reader finds the long names and the contents.
wine "$build/cli/kelburn-cli.exe" mkiso -o "$(winepath -w "$build/windows-tree.iso")" "$(winepath -w "$sample")" \
  </dev/null
isoinfo -J -x "/cli-sample/Documents/2009/Meeting minutes (final).txt" -i "$build/windows-tree.iso" |
  cmp - "$sample/Documents/2009/Meeting minutes (final).txt"
echo "isoinfo reads the Windows-made image"

# The same files make the same image, byte for byte, on both systems. The names need no 8.3 alias
# (the file systems' own aliases differ: Wine's are hashed), the files stand at the root (a folder
# made for the compilation takes the time of the run), and both runs take one time for the image.
linux_cli=${KELBURN_BUILD_DIR:-$top/build}/cli/kelburn-cli
[ -x "$linux_cli" ] || "$top/scripts/setup.sh"
files=$build/image-sample
rm -rf "$files" && mkdir -p "$files"
printf 'Kelburn sample\n' >"$files/README"
printf 'Notes\n' >"$files/NOTES.TXT"
head -c 300000 /dev/urandom >"$files/DATA.BIN"
names=(README NOTES.TXT DATA.BIN)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
windows_names=()
for n in "${names[@]}"; do windows_names+=("$(winepath -w "$files/$n")"); done
wine "$build/cli/kelburn-cli.exe" mkiso -o "$(winepath -w "$build/windows.iso")" -V SAMPLE "${windows_names[@]}" </dev/null
"$linux_cli" mkiso -o "$build/linux.iso" -V SAMPLE "${names[@]/#/$files/}"
cmp "$build/windows.iso" "$build/linux.iso"
echo "The Windows and the Linux build make the same image"

# Names of many scripts and a path longer than MAX_PATH, given on the command line by their
# Unicode names: ls lists them as the Linux build does (read back as UTF-8 from a pipe), and the
# image mkiso makes, the disc burn records and the folder extract fills hold every name with its
# bytes (7z reads the Joliet names). The 8.3 names differ from Linux's, which is why this tree
# is not compared byte for byte.
uni=$build/unicode-sample
rm -rf "$uni" && mkdir -p "$uni"
named="$uni/Café crème"
mkdir -p "$named/Фото" "$named/Ελληνικά" "$named/中文目录"
printf 'Latin-1\n' >"$named/café crème.txt"
printf 'Cyrillic\n' >"$named/Фото/снимок.txt"
printf 'Greek\n' >"$named/Ελληνικά/αρχείο.txt"
printf 'CJK\n' >"$named/中文目录/文件.txt"
printf 'emoji\n' >"$named/🎵 music 😀.txt"
deep=$named
for c in a b c d e; do deep="$deep/$(printf "$c%.0s" {1..60})"; done
mkdir -p "$deep" && printf 'deep\n' >"$deep/deep.txt"
[ ${#deep} -gt 260 ]
wine_cli() { wine "$build/cli/kelburn-cli.exe" "$@" </dev/null; }
same_tree() { 7z x -y -o"$2" "$1" >/dev/null && diff -r "$named" "$2/Café crème"; }
diff <("$linux_cli" ls "$named" "$named/Фото" | cut -f1,3,5 | sort) \
  <(wine_cli ls "$(winepath -w "$named")" "$(winepath -w "$named/Фото")" | tr -d '\r' | cut -f1,3,5 | sort)
echo "kelburn-cli ls lists the Unicode names under Wine as on Linux"
# On a console (a pseudo-terminal, which Wine's console host shows in UTF-8) the names show too.
console=$(LANG=C.UTF-8 script -qec "wine '$build/cli/kelburn-cli.exe' ls '$(winepath -w "$named/Фото")'" /dev/null </dev/null)
grep -q '\\Фото\\снимок\.txt' <<<"$console"
echo "kelburn-cli ls shows the Unicode names on a console under Wine"
wine_cli mkiso -o "$(winepath -w "$uni/image.iso")" "$(winepath -w "$named")" 2>/dev/null
same_tree "$uni/image.iso" "$uni/from-image"
wine_cli burn -d "virtual:dvd+r:$(winepath -w "$uni/disc.img")" "$(winepath -w "$named")" 2>/dev/null
same_tree "$uni/disc.img" "$uni/from-disc"
"$linux_cli" mkiso -o "$uni/linux.iso" "$named" 2>/dev/null
for image in image.iso linux.iso; do
  wine_cli extract -i "$(winepath -w "$uni/$image")" "$(winepath -w "$uni/extracted-$image")"
  diff -r "$named" "$uni/extracted-$image/Café crème"
done
echo "mkiso, burn and extract keep every Unicode name and its bytes under Wine"

# With no drive letter to open, kelburn-cli lists the drives of the ASPI library, the test one
# under the system's name beside the program, and records through it; the 32-bit program loads
# the 32-bit library, as it would load the ones in the field.
for b in "$build" "$build32"; do
  cp "$b/tests/testaspi.dll" "$b/cli/wnaspi32.dll"
  drives=$(KELBURN_ASPI_DRIVES="R=virtual:cd-r" wine "$b/cli/kelburn-cli.exe" drives </dev/null | tr -d '\r')
  echo "kelburn-cli drives through ASPI under Wine ($(basename "$b")):"
  echo "$drives"
  [ "$drives" = $'0\t0:0:0,R: KELBURN  VIRTUAL RECORDER 1.00 ' ]
  rm -f "$b/aspi-disc.img" "$b/aspi-disc.img.state"
  KELBURN_ASPI_DRIVES="virtual:cd-r:$(winepath -w "$b/aspi-disc.img")" \
    wine "$b/cli/kelburn-cli.exe" burn -d 0 "$(winepath -w "$sample")" </dev/null >/dev/null
  isoinfo -J -x "/cli-sample/Documents/2009/Meeting minutes (final).txt" -i "$b/aspi-disc.img" |
    cmp - "$sample/Documents/2009/Meeting minutes (final).txt"
  echo "kelburn-cli records through ASPI under Wine ($(basename "$b"))"
done

echo "Windows set-up, builds and program checks took $((SECONDS - start)) s"
for b in "$build" "$build32"; do
  # Under load Wine now and then fails to start a program at all ("Application could not be
  # started"): a test fails only when a second run fails too.
  (cd "$b" && ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2)
done
echo "The Windows part took $((SECONDS - start)) s"
