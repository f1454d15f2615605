#!/usr/bin/env bash
# The main job: sets up and builds, then shows what recording a folder would put on the disc.
#   scripts/demo.sh [FOLDER]   (without a folder a small sample is made)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"

source=${1:-}
if [ -z "$source" ]; then
  source=$(mktemp -d)/sample
  mkdir -p "$source/Documents/2009" "$source/Pictures" "$source/Empty folder"
  printf 'Kelburn sample\n' > "$source/README"
  printf 'Minutes of the meeting\n' > "$source/Documents/2009/Meeting minutes (final).txt"
  head -c 100000 /dev/urandom > "$source/Pictures/holiday.jpg"
  echo "Sample folder: $source"
fi

echo "The compilation (path, short name, size, file number, kind):"
"$build/cli/kelburn-cli" ls "$source"
