#!/usr/bin/env bash
# Image building against the peers, on the same trees, warm cache, medians of several runs:
#   (a) 4 files of 512 MiB and 200 files of 1 MiB;
#   (b) 200,000 small files, 100,000 in one folder and the rest over 1,000 folders; trimmed by
#       two files so that files and folder links fill the compilation's 200,000 entries exactly.
# Every tool writes an ISO 9660 + Joliet image; `cat` of the same files to /dev/null is the read
# limit and `cat` into one file on the same file system the copy limit.
#
# With --udf the same builds carry the UDF bridge, whose cost is quoted beside them.
#
# Usage: bench/iso_bench.sh [WORKDIR]   (needs about 6 GB free; RUNS=n sets the runs per figure,
#        SLOW_RUNS=n those of xorriso on (b), which takes minutes; TREES="a b" picks the trees;
#        QUICK=1 measures only the read limits and this system)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cli=${KELBURN_CLI:-$top/build/cli/kelburn-cli}
work=${1:-${TMPDIR:-/tmp}/kelburn-iso-bench}
runs=${RUNS:-3}
slow_runs=${SLOW_RUNS:-1}
trees=${TREES:-a b}
ring_mib=32
mkdir -p "$work"
out=$work/out.iso

make_tree_a() {
  local t=$work/tree-a
  [ -f "$t.done" ] && return
  rm -rf "$t"; mkdir -p "$t/big" "$t/small"
  for i in 1 2 3 4; do head -c $((512 << 20)) /dev/urandom > "$t/big/part$i.bin"; done
  for i in $(seq -w 1 200); do head -c $((1 << 20)) /dev/urandom > "$t/small/file$i.dat"; done
  touch "$t.done"
}

make_tree_b() {
  local t=$work/tree-b
  [ -f "$t.done" ] && return
  rm -rf "$t"; mkdir -p "$t/flat"
  python3 - "$t" <<'EOF'
import os, sys
t = sys.argv[1]
for i in range(99998):
    with open(f"{t}/flat/entry_{i:06d}.txt", "w") as f: f.write(f"flat file {i}\n" * (i % 7 + 1))
for d in range(1000):
    os.makedirs(f"{t}/d{d:04d}")
    for i in range(99):
        with open(f"{t}/d{d:04d}/item_{i:03d}.txt", "w") as f: f.write(f"file {d} {i}\n" * (i % 5 + 1))
EOF
  touch "$t.done"
}

# Median wall time (s) and the peak RSS (KiB) of the median run, of `n` runs of a command.
measure() {
  local n=$1; shift
  local results=()
  for _ in $(seq "$n"); do
    rm -f "$out"
    /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" > /dev/null 2> "$work/cmd.err" ||
      { echo "failed: $*" >&2; cat "$work/cmd.err" >&2; exit 1; }
    results+=("$(cat "$work/time.txt")")
  done
  printf '%s\n' "${results[@]}" | sort -n | sed -n "$(( (n + 1) / 2 ))p"
}

cat_read() { find "$1" -type f -print0 | xargs -0 cat > /dev/null; }
cat_copy() { find "$1" -type f -print0 | xargs -0 cat > "$out"; }
export -f cat_read cat_copy
export out

declare -A wall rss
run_tree() {
  local name=$1 tree=$work/tree-$1 xruns=$runs
  [ "$name" = b ] && xruns=$slow_runs
  cat_read "$tree"  # warm the cache
  read -r wall[$name,cat-read] rss[$name,cat-read] < <(measure "$runs" bash -c 'cat_read "$0"' "$tree")
  read -r wall[$name,cat-copy] rss[$name,cat-copy] < <(measure "$runs" bash -c 'cat_copy "$0"' "$tree")
  read -r wall[$name,kelburn] rss[$name,kelburn] < <(measure "$runs" "$cli" mkiso -o "$out" "$tree")
  read -r wall[$name,kelburn-udf] rss[$name,kelburn-udf] < <(measure "$runs" "$cli" mkiso --udf -o "$out" "$tree")
  [ -n "${QUICK:-}" ] && return
  # genisoimage finds no unique 8.3 names for 100,000 similar names: on (b) it gets 31-character
  # ISO 9660 names (-l).
  local long=(); [ "$name" = b ] && long=(-l)
  read -r wall[$name,genisoimage] rss[$name,genisoimage] < <(measure "$runs" genisoimage -quiet "${long[@]}" -J -joliet-long -o "$out" "$tree")
  read -r wall[$name,xorriso] rss[$name,xorriso] < <(measure "$xruns" xorriso -as mkisofs -quiet -J -joliet-long -o "$out" "$tree")
}

for t in $trees; do
  "make_tree_$t"
  run_tree "$t"
done
rm -f "$out"

entries_b=200000
printf '\n%-5s %-12s %9s %10s %10s %s\n' tree tool "median s" "x cat-copy" "peak MiB" note
for t in $trees; do
  for tool in cat-read cat-copy kelburn kelburn-udf genisoimage xorriso; do
    [ -n "${wall[$t,$tool]:-}" ] || continue
    w=${wall[$t,$tool]} m=${rss[$t,$tool]}
    ratio=$(awk -v a="$w" -v b="${wall[$t,cat-copy]}" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    note=""
    if [ "$tool" = kelburn-udf ]; then
      note=$(awk -v a="$w" -v b="${wall[$t,kelburn]}" 'BEGIN { printf "the UDF bridge adds %+.1f %% (bar 5)", (a / b - 1) * 100 }')
    elif [ "$tool" = kelburn ]; then
      if [ "$t" = a ]; then
        note=$(awk -v m="$m" -v r="$ring_mib" 'BEGIN { printf "RSS beyond the ring: %.1f MiB (bar 64)", m / 1024 - r }')
      else
        note=$(awk -v m="$m" -v r="$ring_mib" -v n="$entries_b" 'BEGIN { printf "RSS beyond the ring: %.0f bytes per entry (bar 1024)", (m * 1024 - r * 1048576) / n }')
      fi
    fi
    printf '%-5s %-12s %9s %10s %10.1f %s\n' "$t" "$tool" "$w" "$ratio" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')" "$note"
  done
done
