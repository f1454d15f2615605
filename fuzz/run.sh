#!/bin/sh
# Runs a fuzzer for a bounded time on a corpus seeded with small images that xorriso and
# genisoimage make, plus the findings kept in tests/fuzz/regressions. A finding fails the run
# and is left in WORKDIR (copy it to tests/fuzz/regressions to keep it as a test).
# Usage: run.sh FUZZER WORKDIR SECONDS SOURCE_DIR
set -eu
fuzzer=$1 work=$2 seconds=$3 source=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/tree/sub/deeper" "$work/findings"
printf 'small\n' >"$work/tree/a.txt"
printf 'semi\n' >"$work/tree/sub/with;semicolon.txt"
head -c 5000 /dev/zero >"$work/tree/sub/deeper/zeros.bin"
: >"$work/tree/empty"
# Rock Ridge: a link, a name past ISO 9660's limits that needs a continuation area, and a folder
# deep enough to be relocated.
ln -s sub/deeper/zeros.bin "$work/tree/link"
mkdir -p "$work/tree/1/2/3/4/5/6/7/8/9"
printf 'deep\n' >"$work/tree/1/2/3/4/5/6/7/8/9/f.txt"
printf 'long\n' >"$work/tree/$(printf 'n%.0s' $(seq 1 200)).txt"
xorriso -as mkisofs -J -o "$work/corpus/xorriso-joliet.iso" "$work/tree" >/dev/null 2>&1
xorriso -as mkisofs -o "$work/corpus/xorriso-plain.iso" "$work/tree" >/dev/null 2>&1
genisoimage -J -o "$work/corpus/genisoimage-joliet.iso" "$work/tree" >/dev/null 2>&1
genisoimage -iso-level 4 -o "$work/corpus/genisoimage-1999.iso" "$work/tree" >/dev/null 2>&1
xorriso -outdev "$work/corpus/xorriso-rockridge.iso" -map "$work/tree" / >/dev/null 2>&1
genisoimage -R -o "$work/corpus/genisoimage-rockridge.iso" "$work/tree" >/dev/null 2>&1
genisoimage -R -J -o "$work/corpus/genisoimage-rockridge-joliet.iso" "$work/tree" >/dev/null 2>&1
if [ -d "$source/tests/fuzz/regressions" ]; then cp "$source"/tests/fuzz/regressions/* "$work/corpus/" 2>/dev/null || true; fi
exec "$fuzzer" -max_total_time="$seconds" -max_len=400000 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$work/findings/" "$work/corpus"
