#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (as root, or with sudo) and builds it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_BUILD_DIR:-$top/build}

mapfile -t wanted < <(grep -v '^\s*#' "$top/scripts/apt-packages.txt" | grep -v '^\s*$')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
