#!/bin/sh
# Takes the screenshots under Xvfb with the xcb platform, at 96 dpi and at 144 dpi (the scale a
# 144-dpi screen gives the windows), into OUT/96 and OUT/144.
#   screenshots.sh PROGRAM OUT
set -eu
program=$1 out=$2
for dpi in 96 144; do
  mkdir -p "$out/$dpi"
  scale=$(echo "$dpi / 96" | bc -l)
  KELBURN_SCREENSHOTS="$out/$dpi" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
    xvfb-run -a -s "-screen 0 1600x1200x24 -dpi $dpi" "$program"
done
