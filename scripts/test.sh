#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build's, the sanitizer builds' (scripts/
# test-sanitizers.sh; KELBURN_SANITIZERS=0 leaves them out), then the Windows build's under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
if [ "${KELBURN_SANITIZERS:-1}" != 0 ]; then "$top/scripts/test-sanitizers.sh"; fi
"$top/scripts/test-windows.sh"
