#!/usr/bin/env bash
# The main job: sets up and builds, records a folder to the virtual recorder (a DVD+R kept in a
# sparse file), then shows that the disc holds it: an image reader lists the recorded disc and its
# files read back byte for byte.
#   scripts/demo.sh [FOLDER]   (without a folder a small sample is made)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELBURN_BUILD_DIR:-$top/build}
cli=$build/cli/kelburn-cli
"$top/scripts/setup.sh"

work=$(mktemp -d)
source=${1:-}
if [ -z "$source" ]; then
  source=$work/sample
  mkdir -p "$source/Documents/2009" "$source/Pictures" "$source/Empty folder"
  printf 'Kelburn sample\n' > "$source/README"
  printf 'Minutes of the meeting\n' > "$source/Documents/2009/Meeting minutes (final).txt"
  head -c 100000 /dev/urandom > "$source/Pictures/holiday.jpg"
  echo "Sample folder: $source"
fi
source=$(cd "$source" && pwd)
name=$(basename "$source")
disc=$work/disc.img

echo
echo "The compilation (path, short name, size, file number, kind):"
"$cli" ls "$source"

echo
echo "Recording it to a blank DVD+R in the virtual recorder (disc kept in $disc):"
"$cli" burn -d "virtual:dvd+r:$disc" -V DEMO "$source"
"$cli" info -d "virtual:dvd+r:$disc" | grep -E '^(Disc in drive|Sessions|Free blocks)'

echo
echo "What xorriso finds on the recorded disc:"
xorriso -indev "$disc" -find / -exec lsdl 2>/dev/null

echo
echo "Every file read back from the disc by 7z, compared with its source:"
7z x -y -o"$work/readback" "$disc" >/dev/null
diff -r "$source" "$work/readback/$name" && echo "identical: the disc holds the folder"
