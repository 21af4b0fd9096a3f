#!/usr/bin/env python3
"""Checks the built boot image against the layout rules: sizes, checksum,
entry offsets, payload trailer and relocation table, and that outside PE
tools accept it. Usage: check_image.py BOOTIMAGE PM_ELF LAYOUT"""
import re
import struct
import subprocess
import sys
import zlib

image_path, pm_elf, layout_path = sys.argv[1:4]
img = open(image_path, 'rb').read()
layout = dict(l.split('=') for l in open(layout_path).read().split())
layout = {k: int(v, 0) for k, v in layout.items()}
failures = []


def check(cond, what):
    print(('ok   ' if cond else 'FAIL ') + what)
    if not cond:
        failures.append(what)


def u8(o): return img[o]
def u16(o): return struct.unpack_from('<H', img, o)[0]
def u32(o): return struct.unpack_from('<I', img, o)[0]


syms = {}
for line in subprocess.run(['nm', pm_elf], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3:
        syms[parts[2]] = int(parts[0], 16)

setup_sects, syssize = u8(0x1f1), u32(0x1f4)
check(img[0:2] == b'MZ' and u32(0x3c) == 0x40 and img[0x40:0x44] == b'PE\0\0', 'MZ and PE signatures')
check(u16(0x1fe) == 0xaa55 and img[0x202:0x206] == b'HdrS' and u16(0x206) == 0x020f, 'boot flag, HdrS, version 2.15')
check(img[0x200:0x202] == b'\xeb\x6a', 'jump to the setup code at 0x26c')
check(img[0x1ef] == 0xff, 'sentinel byte set in the image')
check((setup_sects + 1) * 512 == 0x5000, 'setup part is 0x5000 bytes')
check(syssize * 16 + 0x5000 == len(img), 'syssize x 16 + 0x5000 = file length')
check(zlib.crc32(img) == 0xffffffff, 'CRC-32 of the whole file is 0xffffffff')

payload_offset, payload_length = u32(0x248), u32(0x24c)
handover, kinfo, init_size = u32(0x264), u32(0x268), u32(0x260)
head = 0x5000
check(handover + head == syms['handover_entry_32'], 'handover_offset + 0x5000 is the 32-bit handover entry')
check(handover + head + 0x200 == syms['handover_entry_64'], '64-bit handover entry 0x200 further')
check(img[kinfo + head:kinfo + head + 4] == b'VRnQ', 'kernel_info_offset + 0x5000 holds "VRnQ"')
check(struct.unpack_from('<III', img, kinfo + head + 4) == (16, 16, 0x80000009), 'kernel info sizes and max setup type')
check(payload_offset + head == syms['compressed_payload'], 'payload at _head + payload_offset')
check(u16(0x20e) + 0x200 == 0x4500 and img[0x4500] != 0, 'version string at kernel_version + 0x200')
check(img[0x4000:0x4004] == b'\x01\x08\x4c\x01' and u32(0x4004) == syms['pe_entry_32'] and img[0x4008] == 0,
      '.compat entry names the 32-bit PE entry')

extent, unpacked = layout['image_extent'], layout['unpacked']
rule = max(layout['kernel_mem_size'],
           extent + ((unpacked + unpacked // 256 + 0x20000 - payload_length + 0xfff) & ~0xfff))
check(init_size == rule, 'init_size follows the headroom rule')
check(extent == syms['_end'] - head and layout['copied_length'] == syms['_bss'] - head, 'image extent and copied length')

payload = img[head + payload_offset:head + payload_offset + payload_length]
trailer = struct.unpack_from('<I', payload, len(payload) - 4)[0]
raw = subprocess.run(['zstd', '-d', '-c'], input=payload[:-4], capture_output=True, check=True).stdout
check(len(raw) == trailer == unpacked, 'payload trailer equals its decompressed length')
check(raw[:4] == b'\x7fELF', 'payload holds an ELF image')
# ELF end: the section headers end it (the stripped image keeps them last).
e_shoff, = struct.unpack_from('<Q', raw, 0x28)
e_shentsize, e_shnum = struct.unpack_from('<HH', raw, 0x3a)
elf_end = e_shoff + e_shentsize * e_shnum
pos, lists = len(raw) - 4, []
for _ in range(3):
    n = 0
    while struct.unpack_from('<i', raw, pos)[0] != 0:
        pos -= 4
        n += 1
    lists.append(n)
    pos -= 4
check(pos + 4 == elf_end, 'relocation table read backwards ends exactly at the ELF end (%d/%d/%d entries)' % tuple(lists))

od = subprocess.run(['objdump', '-x', image_path], capture_output=True, text=True)
check(od.returncode == 0 and 'pei-x86-64' in od.stdout, 'objdump parses a pei-x86-64 file')
check(len(re.findall(r'^\s+\d+ \.(setup|compat|text|data)\s', od.stdout, re.M)) == 4, 'objdump lists the four sections')
check(re.search(r'Subsystem\s+0000000a', od.stdout) is not None, 'subsystem: EFI application')
sb = subprocess.run(['sbverify', '--list', image_path], capture_output=True, text=True)
check(sb.returncode == 0 and 'No signature table present' in (sb.stdout + sb.stderr), 'sbverify parses the PE file')
rel = subprocess.run(['readelf', '-r', '-d', pm_elf], capture_output=True, text=True)
check('R_X86_64' not in rel.stdout, 'no dynamic relocation in the protected-mode link')

sys.exit(1 if failures else 0)
