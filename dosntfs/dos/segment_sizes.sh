#!/bin/sh
# Prints the segment figures of the linked karvodos.exe from its map file and
# fails when the code or the resident data segment (data, near heap and at
# least the handlers' stack) passes 64 KB. usage: segment_sizes.sh MAP
set -eu
map=$1
value() { echo $(( $(awk -v name="$1" '$2 == name && $1 ~ /^0x/ { print $1; exit }' "$map") )); }
code=$(value __code_bytes)
data=$(value __data_file_bytes)
bss_end=$(value __bss_end)
min_stack=4096
stack=$((65536 - bss_end))
echo "karvodos.exe: code segment $code bytes; data segment: $data bytes from the file," \
     "$((bss_end - data)) zero-initialised (near heap included), stack $stack bytes;" \
     "resident $((((256 + code) / 16 + 0xFFF + 16) * 16)) bytes"
[ "$code" -le 65536 ] || { echo "code segment over 64 KB"; exit 1; }
[ "$stack" -ge "$min_stack" ] || { echo "data segment leaves less than $min_stack bytes of stack"; exit 1; }
