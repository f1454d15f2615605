#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build's, then the Windows build's under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
"$top/scripts/test-windows.sh"
