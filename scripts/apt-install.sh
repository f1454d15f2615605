#!/usr/bin/env bash
# Installs the Debian packages of a list file (one per line, '#' comments) that are missing.
#   scripts/apt-install.sh LIST
set -euo pipefail
mapfile -t wanted < <(grep -v '^\s*#' "$1" | grep -v '^\s*$')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
