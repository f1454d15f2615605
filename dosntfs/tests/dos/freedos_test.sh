#!/usr/bin/env bash
# karvodos.exe under a real DOS: the FreeDOS boot floppy in QEMU with an MBR
# disk holding a FAT partition (C:), an NTFS primary and two logical NTFS
# partitions, and an exFAT one. A batch installs the driver, lists, types
# and copies files from the NTFS drives to C:, changes directories, starts
# the driver a second time, unloads and reinstalls it; the console comes
# back over COM1. The copies are read back with mtools and compared with
# what ntfscat reads from the same volumes. (SeaBIOS presents no disk of
# 4096-byte sectors through int 13h; the emulated DOS covers those.)
# usage: freedos_test.sh WORKDIR NTFS_FIXTURE MBR_TABLE KARVODOS_EXE
# KARVODOS_FREEDOS_FLOPPY names the floppy (never changed; a copy is used).
set -euo pipefail
work=$1 fixture=$2 table=$3 exe=$4
here=$(cd "$(dirname "$0")" && pwd)
# The floppy is in the shared folder beside the project's checkout, or, in a clone made elsewhere,
# beside the repository it was cloned from.
shared_floppy() {
  local top=$here/../../.. origin
  local beside=$top/../shared/dos/freedos-boot-1440k.img
  origin=$(git -C "$top" config --get remote.origin.url 2> /dev/null || true)
  if [ ! -r "$beside" ] && [ -d "$origin" ] && [ -r "$origin/../shared/dos/freedos-boot-1440k.img" ]; then
    beside=$origin/../shared/dos/freedos-boot-1440k.img
  fi
  echo "$beside"
}
floppy=${KARVODOS_FREEDOS_FLOPPY:-$(shared_floppy)}
[ -r "$floppy" ] || { echo "FreeDOS floppy not found: $floppy"; exit 1; }
export MTOOLS_SKIP_CHECK=1
rm -rf "$work"
mkdir -p "$work/src"
cd "$work"

fat_start=2048 ntfs_start=67584 ext_start=116736 exfat_start=219136
logical1=$((ext_start + 2048)) logical2=$((ext_start + 51200 + 2048))
truncate -s $(((exfat_start + 16384) * 512)) disk.img
"$table" disk.img 512 0 e:$fat_start:65536 7:$ntfs_start:49152 5:$ext_start:102400 7:$exfat_start:16384
"$table" disk.img 512 $ext_start 7:2048:49152 5:51200:51200
"$table" disk.img 512 $((ext_start + 51200)) 7:2048:49152

ntfs() {  # IMAGE CLUSTER LABEL START
  truncate -s 24M "$1"
  mkntfs -F -f -q -T -s 512 -c "$2" -L "$3" -p "$4" "$1" >/dev/null 2>&1
  "$fixture" "$1" small
}
place() { dd if="$2" of=disk.img bs=512 seek="$1" conv=notrunc status=none; }
ntfs d.img 4096 PRIMARY $ntfs_start
ntfs e.img 2048 LOGICAL1 $logical1
ntfs f.img 512 LOGICAL2 $logical2
truncate -s 32M c.img && mkfs.fat -F 16 -h $fat_start -n DOSFAT c.img >/dev/null
truncate -s 8M x.img && mkfs.exfat x.img >/dev/null

# DOS name, NTFS path of the files copied from every NTFS drive.
files=(
  "README.TXT /README.TXT"            # resident
  "ODD.BIN /ODD.BIN"                  # non-resident, odd size
  "LONGFI~1.TXT /Long File Name.txt"
  "EMPTY.DAT /EMPTY.DAT"
  "SPARSE.BIN /SPARSE.BIN"
  "FRAG.BIN /FRAG.BIN"                # fragmented, with an attribute list
  "COMP\\COMP.BIN /COMP/COMP.BIN"     # compressed
  "COMP\\SMALL.TXT /COMP/SMALL.TXT"
  "SUB\\INNER.BIN /SUB/INNER.BIN"
  "LEVEL001\\LEVEL002\\LEVEL003\\LEVEL004\\LEVEL005\\LEVEL006\\LEVEL007\\LEVEL008\\DEEP.TXT /LEVEL001/LEVEL002/LEVEL003/LEVEL004/LEVEL005/LEVEL006/LEVEL007/LEVEL008/DEEP.TXT"
)
drives=(D E F)
images=(d.img e.img f.img)
for i in 0 1 2; do
  for k in "${!files[@]}"; do
    ntfscat "${images[$i]}" "/${files[$k]#* /}" > "src/${drives[$i]}_$k"
  done
  ntfsls -x -l "${images[$i]}" > "src/${drives[$i]}.ls"
done
place $ntfs_start d.img; place $logical1 e.img; place $logical2 f.img
place $fat_start c.img; place $exfat_start x.img
rm -f c.img x.img

{
  echo 'CTTY AUX'
  echo 'ECHO OFF'
  echo 'ECHO ==INSTALL'
  echo 'A:\KARVODOS.EXE'
  echo 'ECHO ==RC %ERRORLEVEL%'
  for d in "${drives[@]}"; do
    echo "ECHO ==DIR $d"
    echo "DIR $d:\\"
    echo "ECHO ==END DIR"
    echo "MD C:\\$d"
    for k in "${!files[@]}"; do
      dos=${files[$k]%% /*}
      echo "COPY /B $d:\\$dos C:\\$d\\FILE$k.DAT > NUL"
    done
  done
  echo 'ECHO ==TYPE'
  echo 'TYPE E:\README.TXT'
  echo 'ECHO ==CD'
  echo 'D:'
  echo 'CD SUB'
  echo 'CD'
  echo 'CD ..'
  echo 'CD'
  echo 'CD \LEVEL001\LEVEL002'
  echo 'CD'
  echo 'CD \'
  echo 'CD'
  echo 'A:'
  echo 'ECHO ==SECOND'
  echo 'A:\KARVODOS.EXE'
  echo 'ECHO ==RC %ERRORLEVEL%'
  echo 'ECHO ==UNLOAD'
  echo 'A:\KARVODOS.EXE -u'
  echo 'ECHO ==RC %ERRORLEVEL%'
  echo 'ECHO ==GONE'
  echo 'DIR D:\'
  echo 'ECHO ==REINSTALL'
  echo 'A:\KARVODOS.EXE'
  echo 'ECHO ==RC %ERRORLEVEL%'
  echo 'TYPE F:\README.TXT'
  echo 'A:\KARVODOS.EXE -u'
  echo 'ECHO ==RC %ERRORLEVEL%'
  echo 'ECHO ==DONE'
} | sed 's/$/\r/' > autoexec.bat
printf 'SWITCHES=/N\r\nFILES=20\r\nBUFFERS=20\r\nLASTDRIVE=Z\r\nSHELL=A:\\COMMAND.COM /E:512 /P\r\n' > config.sys
cp "$floppy" floppy.img
chmod u+w floppy.img
mcopy -o -i floppy.img autoexec.bat ::AUTOEXEC.BAT
mcopy -o -i floppy.img config.sys ::CONFIG.SYS
mcopy -o -i floppy.img "$exe" ::KARVODOS.EXE

rm -f console.raw
timeout 300 qemu-system-i386 -display none -m 32 -no-reboot -boot a \
  -drive file=floppy.img,format=raw,if=floppy -drive file=disk.img,format=raw,if=ide \
  -serial file:console.raw 2>qemu.log &
qemu=$!
trap 'kill $qemu 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  grep -q '^==DONE' console.raw 2>/dev/null && break
  kill -0 $qemu 2>/dev/null || break
  sleep 1
done
kill $qemu 2>/dev/null || true
wait $qemu 2>/dev/null || true
tr -d '\r' < console.raw > console.txt
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
grep -q '^==DONE' console.txt || fail "the batch did not finish"

# What the console shows between two markers.
section() { awk -v from="$1" -v to="$2" '$0 == from { on = 1; next } $0 == to { on = 0 } on' console.txt; }
codes=$(grep '^==RC' console.txt | awk '{ printf "%s ", $2 }')
[ "$codes" = "0 2 0 0 0 " ] || fail "exit codes $codes, expected 0 2 0 0 0"
install=$(section ==INSTALL "==RC 0")
for text in "NTFS Filesystem Driver for DR-DOS. Version 1.200 ." " Usage: karvodos.exe [-u]" \
            "Partition D:\\ installed" "Partition E:\\ installed" "Partition F:\\ installed" \
            "Search for USB HDD devices..." "Error. USB Driver not installed."; do
  grep -qxF "$text" <<<"$install" || fail "installation did not print '$text'"
done
grep -q "Partition [CG]:" <<<"$install" && fail "a drive letter other than D: to F: was taken"
section ==SECOND ==UNLOAD | grep -qxF "Driver has already installed, exiting..." ||
  fail "the second start did not find the resident copy"
section ==UNLOAD ==GONE | grep -qxF "Driver NTFS successfully unloaded ..." || fail "no unload message"
section ==GONE ==REINSTALL | grep -q "README" && fail "D: still lists files after the unload"
[ "$(section ==TYPE ==CD)" = "A small file whose data stays in its MFT record." ] || fail "TYPE E:\\README.TXT"
grep -c "^A small file whose data stays in its MFT record.$" console.txt | grep -qx 2 || fail "TYPE after reinstall"
expected_cd=$'D:\\SUB\nD:\\\nD:\\LEVEL001\\LEVEL002\nD:\\'
[ "$(section ==CD ==SECOND | grep '^D:')" = "$expected_cd" ] || fail "CD: $(section ==CD ==SECOND)"

# DIR: every DOS-visible name of ntfsls with its size (FFFFFFFFh above 4 GB),
# and the dates of the files whose times the fixture sets.
for i in 0 1 2; do
  d=${drives[$i]}
  awk -v d="$d" '$1 == "==DIR" && $2 == d { on = 1; next } $0 == "==END DIR" { on = 0 } on' console.txt > "dir_$d.txt"
  while read -r size _ _ _ _ name; do
    [[ $name =~ ^[A-Z0-9_~\$]{1,8}(\.[A-Z0-9_~]{1,3})?$ ]] || continue
    [[ $name == \$* ]] && continue
    base=${name%%.*} ext=
    [[ $name == *.* ]] && ext=${name#*.}
    if awk -v b="$base" -v e="$ext" '$1 == b && (e == "" ? ($2 == "<DIR>" || $2 ~ /^[0-9,]+$/) : $2 == e)' "dir_$d.txt" | grep -q .; then
      [ "$size" -gt 4294967295 ] && size=4294967295
      line=$(awk -v b="$base" -v e="$ext" '$1 == b && (e == "" || $2 == e)' "dir_$d.txt")
      shown=$(awk '{ for (i = 2; i <= NF; ++i) if ($i ~ /^[0-9,]+$/ && $i !~ /-/) { gsub(",", "", $i); print $i; exit } }' <<<"$line")
      [[ $line == *"<DIR>"* ]] || [ "$shown" = "$size" ] || fail "DIR $d: $name shows '$shown', ntfsls $size"
    else
      fail "DIR $d: $name missing"
    fi
  done < "src/$d.ls"
  for known in "README TXT 09-13-20" "ODD BIN 03-18-05" "LONGFI~1 TXT 02-13-09" "FRAG BIN 07-14-17" \
               "SPARSE BIN 03-13-11" "HUGE BIN 03-13-11"; do
    set -- $known
    awk -v b="$1" -v e="$2" -v t="$3" '$1 == b && $2 == e && $4 == t' "dir_$d.txt" | grep -q . ||
      fail "DIR $d: $1.$2 not dated $3"
  done
  grep -q "^HUGE     BIN    4,294,967,295 " "dir_$d.txt" || fail "DIR $d: HUGE.BIN is not shown as 4,294,967,295"
done

# The copies on C:, read back with mtools.
for i in 0 1 2; do
  d=${drives[$i]}
  for k in "${!files[@]}"; do
    dos=${files[$k]%% /*}
    if ! mcopy -n -i "disk.img@@$((fat_start * 512))" "::$d/FILE$k.DAT" copy.dat 2>/dev/null; then
      fail "$d:\\$dos was not copied"
    elif ! cmp -s copy.dat "src/${d}_$k"; then
      fail "$d:\\$dos differs from its source"
    fi
    rm -f copy.dat
  done
done

if [ $failures -ne 0 ]; then
  echo "--- console"
  cat console.txt
  exit 1
fi
echo "FreeDOS: installation, DIR, TYPE, COPY of ${#files[@]} files from 3 NTFS drives, CD, second start, unload and reinstallation as expected"
