#!/usr/bin/env python3
"""Test helper: places a kernel proper's LOAD segments the way the payload
format defines, applies its relocation table for a virtual offset, and writes
the result as an ELF with one LOAD segment at a chosen physical address, so
that a loader which honours p_paddr starts it as if a boot image had moved
it. Used to boot the test kernel proper at a shifted phys and virt before the
boot image itself can.

    shift_kernel.py KERNEL.elf RELOC_TABLE OUT.elf --phys ADDR --virt OFFSET
"""

import argparse
import struct

BASE = 0x1000000
TWO_MIB = 0x200000


def place(elf):
    phoff, = struct.unpack_from("<Q", elf, 32)
    phnum, = struct.unpack_from("<H", elf, 56)
    entry, = struct.unpack_from("<Q", elf, 24)
    loads = []
    for i in range(phnum):
        p_type, _, off, _, paddr, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", elf, phoff + 56 * i)
        if p_type == 1:
            loads.append((off, paddr, filesz, memsz))
    size = max(paddr + memsz for _, paddr, _, memsz in loads) - BASE
    out = bytearray(size)
    for off, paddr, filesz, _ in loads:
        out[paddr - BASE:paddr - BASE + filesz] = elf[off:off + filesz]
    return out, entry - BASE


def relocate(image, table, delta):
    words = struct.unpack("<%di" % (len(table) // 4), table)
    pos = len(words) - 1
    for kind in ("32", "inv", "64"):
        while words[pos] != 0:
            field = (words[pos] + 0x7f000000) & ((1 << 64) - 1)
            if kind == "64":
                v, = struct.unpack_from("<Q", image, field)
                struct.pack_into("<Q", image, field, (v + delta) & ((1 << 64) - 1))
            else:
                v, = struct.unpack_from("<I", image, field)
                d = delta if kind == "32" else -delta
                struct.pack_into("<I", image, field, (v + d) & 0xffffffff)
            pos -= 1
        pos -= 1
    if pos != -1:
        raise SystemExit("relocation table does not end at its first word")


def write_elf(path, image, phys, virt, entry_offset):
    ehdr = struct.pack("<4sBBBBB7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 2, 62, 1,
                       phys + entry_offset, 64, 0, 0, 64, 56, 1, 0, 0, 0)
    phdr = struct.pack("<IIQQQQQQ", 1, 7, TWO_MIB, 0xffffffff80000000 + virt, phys,
                       len(image), len(image), TWO_MIB)
    with open(path, "wb") as f:
        f.write(ehdr + phdr)
        f.write(bytes(TWO_MIB - len(ehdr) - len(phdr)))
        f.write(image)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kernel")
    ap.add_argument("reloc_table")
    ap.add_argument("out")
    ap.add_argument("--phys", type=lambda s: int(s, 0), required=True)
    ap.add_argument("--virt", type=lambda s: int(s, 0), required=True)
    a = ap.parse_args()
    if a.phys % TWO_MIB or a.virt % TWO_MIB:
        raise SystemExit("phys and virt must be 2 MiB aligned")
    with open(a.kernel, "rb") as f:
        elf = f.read()
    with open(a.reloc_table, "rb") as f:
        table = f.read()
    image, entry_offset = place(elf)
    if a.virt != BASE:
        relocate(image, table, a.virt - BASE)
    write_elf(a.out, image, a.phys, a.virt, entry_offset)


if __name__ == "__main__":
    main()
