#!/usr/bin/env bash
# Cross-builds the engine, kelburn-cli and the engine tests for Windows with mingw-w64 and runs the
# tests under Wine: headless, in a Wine prefix of the build folder's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_WIN_BUILD_DIR:-$top/build-win}
start=$SECONDS
"$top/scripts/apt-install.sh" "$top/scripts/apt-packages-windows.txt"

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko install prompts, and no display: the tests need neither. Wine's own ASPI
# library is switched off: the prefix is a machine without one, as the tests expect.
export WINEDLLOVERRIDES="mscoree,mshtml=;wnaspi32="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# A persistent server (one already serving the prefix answers 2 and will do), and one program run
# to bring up the prefix and Wine's services: without it each test with a piped stderr waits for
# them, and test discovery can hang.
wineserver -p || [ $? -eq 2 ]
trap 'wineserver -k || true' EXIT
wine cmd /c exit 0 </dev/null >/dev/null 2>&1

cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELBURN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelengine kelburn-cli engine_tests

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

# With no drive letter to open, kelburn-cli lists the drives of the ASPI library: the test one,
# under the system's name beside the program.
cp "$build/tests/testaspi.dll" "$build/cli/wnaspi32.dll"
drives=$(WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wnaspi32=n" KELBURN_ASPI_DRIVES="R=virtual:cd-r" \
  wine "$build/cli/kelburn-cli.exe" drives </dev/null | tr -d '\r')
echo "kelburn-cli drives through ASPI under Wine:"
echo "$drives"
[ "$drives" = $'0\t0:0:0,R: KELBURN  VIRTUAL RECORDER 1.00 ' ]

echo "Windows set-up, build and image checks took $((SECONDS - start)) s"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
