#!/usr/bin/env bash
# Digests one file with the engine's MD5 stream and with md5sum, warm cache, median of 5 runs.
#   bench/md5_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
build=${1:-build}
size=${2:-1024}
file=$(mktemp /tmp/kelburn-md5-bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c "$((size * 1048576))" /dev/urandom > "$file"
cat "$file" > /dev/null
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run() { for _ in 1 2 3 4 5; do /usr/bin/time -f %e "$@" > /dev/null 2>> /tmp/kelburn-md5-times; done; }
: > /tmp/kelburn-md5-times; run "$build/bench/md5_file" "$file"; ours=$(median < /tmp/kelburn-md5-times)
: > /tmp/kelburn-md5-times; run md5sum "$file"; theirs=$(median < /tmp/kelburn-md5-times)
[ "$("$build/bench/md5_file" "$file")" = "$(md5sum "$file" | cut -c1-32 | tr a-f A-F)" ] || { echo "digests differ"; exit 1; }
printf '%-16s %8s %10s\n' tool seconds MB/s
printf '%-16s %8s %10.0f\n' TMD5Stream "$ours" "$(echo "$size * 1.048576 / $ours" | bc -l)"
printf '%-16s %8s %10.0f\n' md5sum "$theirs" "$(echo "$size * 1.048576 / $theirs" | bc -l)"
