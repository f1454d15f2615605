#!/usr/bin/env bash
# Boots the system's Linux kernel in QEMU with one emulated optical drive and runs kelburn-cli in
# it, so that the SG_IO transport meets a real SCSI stack and a drive it did not write.
#
#   tests/guest/run-guest.sh CLI WORKDIR MODEL MEDIUM COMMANDS [PAYLOAD]
#
# CLI      the kelburn-cli to run (its shared libraries are taken along)
# WORKDIR  where the initramfs and the console log go
# MODEL    atapi: the IDE ATAPI DVD-ROM of the PC machine (ata_piix)
#          scsi:  a SCSI CD on a virtio SCSI controller (virtio_pci, virtio_scsi)
# MEDIUM   an image file for the drive, or "none" for an empty drive
# COMMANDS a file of shell command lines, run one after the other in the guest
# PAYLOAD  a folder copied into the guest as /data
#
# The console log WORKDIR/console.log holds, for each command line,
#   @@@ CMD line / @@@ OUT / its standard output / @@@ ERR / its standard error / @@@ RC code
# and "@@@ END" when every line ran. Exit status 0 when the guest got to the end, 77 when this
# machine cannot run the guest (the reason on stderr), 1 otherwise.
# KELBURN_GUEST_ACCEL (kvm or tcg) names the accelerator instead of trying KVM first.
set -euo pipefail

cli=$1 work=$2 model=$3 medium=$4 commands=$5 payload=${6:-}
guest_timeout=${KELBURN_GUEST_TIMEOUT:-240}
command_timeout=${KELBURN_GUEST_COMMAND_TIMEOUT:-60}

cannot() {
  echo "run-guest: $*" >&2
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || cannot "qemu-system-x86_64 is not installed (package qemu-system-x86)"
command -v cpio >/dev/null || cannot "cpio is not installed"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 || cannot "no static busybox (package busybox-static)"

# The newest kernel whose modules are installed beside it.
kernel="" version=""
for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  v=${k#/boot/vmlinuz-}
  if [ -r "$k" ] && [ -f "/lib/modules/$v/modules.dep" ]; then
    kernel=$k version=$v
    break
  fi
done
[ -n "$kernel" ] || cannot "no readable kernel image with its modules in /boot (package linux-image-amd64)"

root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,data,mnt}

# Busybox for the shell and its tools, kelburn-cli with every library it loads.
cp "$busybox" "$root/bin/busybox"
# Without its debugging sections the program is a tenth of its size, and so is the guest's memory.
strip --strip-debug -o "$root/bin/kelburn-cli" "$cli" 2>/dev/null || cp "$cli" "$root/bin/kelburn-cli"
for lib in $(ldd "$cli" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

# The drivers of both drive models, in an order that loads every module after those it needs, and
# the ISO 9660 file system, so that a command can mount the disc (on /mnt). The virtio SCSI
# controller only appears once the virtio PCI transport is loaded: virtio_scsi does not depend on
# it.
: >"$root/modules"
for m in libata ata_piix cdrom sr_mod sg virtio_pci virtio_scsi isofs; do
  modprobe --show-depends -S "$version" "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  mkdir -p "$root$(dirname "$ko")"
  cp "$ko" "$root$ko"
  echo "$ko" >>"$root/modules"
done

cp "$commands" "$root/commands"
[ -z "$payload" ] || cp -a "$payload/." "$root/data/"

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
# A boot that only checks that this accelerator runs the kernel.
if grep -q kelburn.probe /proc/cmdline; then echo "@@@ END"; poweroff -f; fi
while read -r ko; do insmod "\$ko" || echo "@@@ cannot load \$ko"; done </modules
# The kernel scans the buses in the background; a drive shows up when its driver is done.
for i in \$(seq 600); do [ -e /dev/sr0 ] && [ -e /dev/sg0 ] && break; sleep 0.1; done
echo "@@@ BEGIN"
while read -r line; do
  echo "@@@ CMD \$line"
  timeout $command_timeout sh -c "\$line" >/tmp/out 2>/tmp/err </dev/null
  rc=\$?
  echo "@@@ OUT"
  cat /tmp/out
  echo "@@@ ERR"
  cat /tmp/err
  echo "@@@ RC \$rc"
done </commands
echo "@@@ END"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

case "$model" in
  atapi)
    if [ "$medium" = none ]; then drive=(-drive if=ide,index=2,media=cdrom)
    else drive=(-drive "if=ide,index=2,media=cdrom,format=raw,readonly=on,file=$medium"); fi ;;
  scsi)
    if [ "$medium" = none ]; then backing=(-drive if=none,id=cd,media=cdrom)
    else backing=(-drive "if=none,id=cd,media=cdrom,format=raw,readonly=on,file=$medium"); fi
    drive=(-device virtio-scsi-pci,id=scsi0 "${backing[@]}" -device scsi-cd,drive=cd,bus=scsi0.0) ;;
  *) echo "run-guest: unknown drive model $model" >&2; exit 2 ;;
esac

# Boots the guest with accelerator $1 for at most $2 seconds, with $3 added to the kernel's command
# line; the console goes to $log.
boot() {
  rm -f "$log"
  timeout "$2" qemu-system-x86_64 -accel "$1" -machine pc -m 512 -nodefaults -no-user-config -display none \
    -no-reboot -serial "file:$log" -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 $3" "${drive[@]}" >"$work/qemu.log" 2>&1
}

# KVM when it works on this machine, plain emulation otherwise: an accessible /dev/kvm can still
# hang a guest (nested virtualisation), so a short boot tries it first.
log=$work/probe.log
accel=${KELBURN_GUEST_ACCEL:-}
if [ -z "$accel" ]; then
  accel=tcg
  if [ -w /dev/kvm ] && boot kvm 15 kelburn.probe && grep -q '^@@@ END' "$log"; then accel=kvm; fi
fi
log=$work/console.log
status=0
boot "$accel" "$guest_timeout" "" || status=$?
if ! grep -q '^@@@ END' "$log" 2>/dev/null; then
  echo "run-guest: the guest did not finish (QEMU status $status; see $log and $work/qemu.log)" >&2
  exit 1
fi
