#!/bin/sh
# Benchmarks of the driver's core against the ntfs-3g tools on the same
# images, and its memory figures on the test fixtures.
# usage: bench.sh DOSNTFS_BUILD_DIR [WORK_DIR]
#   DOSNTFS_BUILD_DIR holds karvodos-host and tests/ (with tests/fixtures
#   after a test run); WORK_DIR (default /tmp/karvodos-bench) gets the image.
set -eu
build=$(cd "$1" && pwd)
work=${2:-/tmp/karvodos-bench}
host=$build/karvodos-host
mkdir -p "$work"
image=$work/bench.img
if [ ! -f "$image" ]; then
  truncate -s 256M "$image"
  mkntfs -F -f -q -T -s 512 -c 4096 -L BENCH "$image" >/dev/null 2>&1
  "$build/tests/ntfs_fixture" "$image" bench
fi

# Best of five wall-clock runs of a command, in seconds.
best() {
  b=""
  for i in 1 2 3 4 5; do
    s=$(date +%s.%N)
    sh -c "$1" >/dev/null 2>&1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

report() {  # WHAT OURS THEIRS BAR_RATIO(ours/theirs at most)
  ratio=$(echo "scale=2; $2 / $3" | bc)
  verdict=met; [ "$(echo "$ratio > $4" | bc)" = 1 ] && verdict=MISSED
  printf '%-40s karvodos-host %6.3f s  %-7s %6.3f s  ratio %s (bar %s): %s\n' "$1" "$2" "$5" "$3" "$ratio" "$4" "$verdict"
}

mib=$(( $("$host" type "$image" 'C:\BIG.BIN' 2>/dev/null | wc -c) / 1048576 ))
entries=$("$host" dir "$image" 'C:\TENK' 2>/dev/null | wc -l)
ours=$(best "'$host' type '$image' 'C:\\BIG.BIN'")
theirs=$(best "ntfscat '$image' /BIG.BIN")
report "read a $mib MiB file" "$ours" "$theirs" 2.0 ntfscat
ours=$(best "'$host' dir '$image' 'C:\\TENK'")
theirs=$(best "ntfsls -x -p /TENK '$image'")
report "list a directory of $entries entries" "$ours" "$theirs" 2.0 ntfsls

echo "memory (near heap of $(grep -o 'KARVODOS_HEAP_BYTES [0-9]*' "$(dirname "$0")/../core/heap.h" | cut -d' ' -f2) bytes):"
for f in "$build"/tests/fixtures/*.img "$image"; do
  [ -f "$f" ] || continue
  stats=$("$host" --stats dir "$f" 'C:\' 2>&1 >/dev/null | grep '^pools' || true)
  printf '  %-14s %s\n' "$(basename "$f")" "${stats:-no volume}"
done
