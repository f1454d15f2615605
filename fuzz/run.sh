#!/bin/sh
# Runs the fuzzer NAME for a bounded time with a fixed seed, on a corpus of the seeds kept in
# tests/fuzz/seeds/NAME, those made here for it (small images by xorriso and genisoimage; the
# virtual recorder's replies, which the MMC reply fuzzer writes itself), and the findings kept in
# tests/fuzz/regressions/NAME. A finding fails the run and is left in WORKDIR/findings: copy it to
# tests/fuzz/regressions/NAME to keep it as a test.
# Usage: run.sh NAME FUZZER WORKDIR SECONDS SOURCE_DIR
#        run.sh --regressions NAME FUZZER SOURCE_DIR    (runs each kept finding once)
set -eu
limits="-timeout=10 -rss_limit_mb=1024"
if [ "$1" = --regressions ]; then
  name=$2 fuzzer=$3 source=$4
  # Every crash, hang and slow input found so far must stay mended.
  exec "$fuzzer" $limits "$source/tests/fuzz/regressions/$name"/*
fi
name=$1 fuzzer=$2 work=$3 seconds=$4 source=$5
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
for kept in "$source/tests/fuzz/seeds/$name" "$source/tests/fuzz/regressions/$name"; do
  if [ -d "$kept" ]; then cp "$kept"/* "$work/corpus/"; fi
done
case $name in
  image_import)
    mkdir -p "$work/tree/sub/deeper"
    printf 'small\n' >"$work/tree/a.txt"
    printf 'semi\n' >"$work/tree/sub/with;semicolon.txt"
    head -c 5000 /dev/zero >"$work/tree/sub/deeper/zeros.bin"
    : >"$work/tree/empty"
    # Rock Ridge: a link, a name past ISO 9660's limits that needs a continuation area, and a
    # folder deep enough to be relocated.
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
    ;;
  mmc_reply)
    KELBURN_FUZZ_SEEDS=$work/corpus
    export KELBURN_FUZZ_SEEDS
    ;;
esac
exec "$fuzzer" -seed=1 -max_total_time="$seconds" -max_len=400000 $limits \
  -artifact_prefix="$work/findings/" "$work/corpus"
