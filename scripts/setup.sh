#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (as root, or with sudo) and builds it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_BUILD_DIR:-$top/build}

"$top/scripts/apt-install.sh" "$top/scripts/apt-packages.txt"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
