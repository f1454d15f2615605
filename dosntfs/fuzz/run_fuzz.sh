#!/bin/sh
# Builds the fuzzer with clang and runs it for a bounded time; any finding
# fails the run. usage: run_fuzz.sh SOURCE_DIR WORK_DIR TEMPLATE_IMAGE SECONDS
set -eu
src=$1 work=$2 template=$3 seconds=$4
mkdir -p "$work/corpus"
cd "$work"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$src" "$src"/core/*.cpp "$src/host/host_session.cpp" "$src/host/image_disk.cpp" \
  "$src/fuzz/fuzz_volume.cpp" -o fuzz_volume
# Seeds: an untouched volume, a few LZNT1 chunks, the template's sector 0.
printf '\002' > corpus/volume
printf '\000\005\260\010abc\006\040\000\000' > corpus/chunk
{ printf '\001'; head -c 4096 "$template"; } > corpus/disk
KARVODOS_FUZZ_TEMPLATE=$template ./fuzz_volume -max_total_time="$seconds" -timeout=20 \
  -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 corpus
