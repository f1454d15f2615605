#!/bin/sh
# The real-mode driver is one 64 KB segment: the core's code and data (its
# near heap, which holds the four shared buffers, included), plus what the
# resident entry code and the handler stack will need. Prints the figures
# and fails when they do not fit. usage: real_mode_budget.sh M16_OBJECT_DIR
set -eu
dir=$1
entry_reserve=6144   # interrupt entries, int 13h/USB access, start-up
stack_reserve=4096   # HandlerStack
set -- "$dir"/*.o
[ -e "$1" ] || { echo "no real-mode objects in $dir"; exit 1; }
size "$@" | awk -v entry=$entry_reserve -v stack=$stack_reserve '
  NR > 1 { text += $1; data += $2; bss += $3 }
  END {
    total = text + data + bss + entry + stack
    printf "core code %d, data %d, bss %d (near heap included), entry reserve %d, stack %d: %d of 65536 bytes\n",
           text, data, bss, entry, stack, total
    exit total > 65536
  }'
