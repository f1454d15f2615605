#!/usr/bin/env python3
"""Turns a disk image into a raw-disk input of the NTFS fuzzer: mode byte 1,
the size in sectors, then every sector that is not all zeros with its LBA.
Optionally breaks its extended-partition chain first:
  loop   the last table of the chain links back to the chain's first table
  self   the first table of the chain links to itself
usage: disk_seed.py IMAGE OUTPUT [loop|self]"""
import struct
import sys

SECTOR = 512
EXTENDED = (0x05, 0x0F)


def entries(disk, lba):
    base = lba * SECTOR + 446
    return [struct.unpack_from("<BBBBBBBBII", disk, base + 16 * i) for i in range(4)]


def chain(disk):
    """The LBAs of the extended chain's tables, and the chain's base."""
    first = next((e[8] for e in entries(disk, 0) if e[4] in EXTENDED), None)
    if first is None:
        sys.exit("no extended partition")
    tables, lba = [], first
    while lba not in tables:
        tables.append(lba)
        link = next((e[8] for e in entries(disk, lba) if e[4] in EXTENDED), None)
        if link is None:
            break
        lba = first + link
    return tables, first


def link_to(disk, table, target, base):
    """Makes the second entry of `table` an extended link to `target`."""
    at = table * SECTOR + 446 + 16
    disk[at + 4] = 0x05
    struct.pack_into("<II", disk, at + 8, target - base, 1)


def main():
    image, output = sys.argv[1], sys.argv[2]
    disk = bytearray(open(image, "rb").read())
    if len(sys.argv) > 3:
        tables, base = chain(disk)
        if sys.argv[3] == "loop":
            link_to(disk, tables[-1], tables[0], base)
        else:
            link_to(disk, tables[0], tables[0], base)
    out = bytearray(b"\x01") + struct.pack("<I", len(disk) // SECTOR)
    for lba in range(len(disk) // SECTOR):
        sector = disk[lba * SECTOR:(lba + 1) * SECTOR]
        if any(sector):
            out += struct.pack("<I", lba) + sector
    open(output, "wb").write(out)


main()
