#!/usr/bin/env bash
# Cross-builds the engine, kelburn-cli and the engine tests for Windows with mingw-w64 and runs the
# tests under Wine: headless, in a Wine prefix of the build folder's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_WIN_BUILD_DIR:-$top/build-win}
start=$SECONDS
"$top/scripts/apt-install.sh" "$top/scripts/apt-packages-windows.txt"

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko install prompts, and no display: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# A persistent server, and one program run to bring up the prefix and Wine's services: without it
# each test with a piped stderr waits for them, and test discovery can hang.
wineserver -p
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

echo "Windows set-up and build took $((SECONDS - start)) s"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
