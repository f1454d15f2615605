#!/bin/sh
# Builds the fuzzer with clang and runs it for a bounded time; any finding
# fails the run and is left in WORK_DIR/findings: copy it to fuzz/regressions
# to keep it as a seed. TEMPLATES are fixture images separated by ':'.
# usage: run_fuzz.sh SOURCE_DIR WORK_DIR TEMPLATES SECONDS [FUZZER OPTIONS...]
set -eu
src=$1 work=$2 templates=$3 seconds=$4
shift 4
first=${templates%%:*}
mkdir -p "$work/corpus" "$work/findings" "$work/disks"
cd "$work"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$src" "$src"/core/*.cpp "$src/host/host_session.cpp" "$src/host/image_disk.cpp" \
  "$src/fuzz/fuzz_volume.cpp" -o fuzz_volume

# Seeds: each template untouched, a few LZNT1 chunks, and raw disks.
i=2
for t in $(echo "$templates" | tr ':' ' '); do
  printf "\\$(printf %o $i)" > "corpus/volume-$(basename "$t" .img)"
  i=$((i + 1))
done
printf '\000\005\260\010abc\006\040\000\000' > corpus/chunk
if [ -d "$src/fuzz/regressions" ]; then cp "$src/fuzz/regressions"/* corpus/; fi

# Raw disks, their tables written by sfdisk, an NTFS boot sector at the start
# of each NTFS partition: a volume without a table; MBR primaries with an
# extended chain (types 05h and 0Fh) of NTFS and FAT logical partitions; the
# chain looping back to its first table and to itself; GPT.
seed="python3 $src/fuzz/disk_seed.py"
boot() {  # DISK LBA...
  disk=$1
  shift
  for lba in "$@"; do dd if="$first" of="$disk" bs=512 seek="$lba" count=1 conv=notrunc status=none; done
}
disk() {  # NAME SFDISK_SCRIPT NTFS_STARTS...
  name=$1 script=$2
  shift 2
  rm -f "disks/$name.img"
  truncate -s 64M "disks/$name.img"
  printf '%s\n' "$script" | sfdisk -q "disks/$name.img" >/dev/null
  boot "disks/$name.img" "$@"
}
truncate -s 64M disks/bare.img
boot disks/bare.img 0
$seed disks/bare.img corpus/disk-bare
for ext in 5 f; do
  disk "mbr$ext" "label: dos
2048 16384 7
18432 81920 $ext
20480 16384 7
38912 16384 b
57344 16384 7
102400 16384 7" 2048 20480 57344 102400
  $seed "disks/mbr$ext.img" "corpus/disk-mbr$ext"
done
$seed disks/mbr5.img corpus/disk-mbr-loop loop
$seed disks/mbrf.img corpus/disk-mbr-self self
disk gpt "label: gpt
start=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
start=18432, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" 2048 18432
$seed disks/gpt.img corpus/disk-gpt

KARVODOS_FUZZ_TEMPLATE=$templates ./fuzz_volume -max_total_time="$seconds" -timeout=20 \
  -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/findings/" "$@" corpus
