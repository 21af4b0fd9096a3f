#!/usr/bin/env python3
"""Joins setup.bin and a 32-bit stub (loaded at 1 MiB) into a bootable test
image, writing the few header fields a loader needs.

    make_test_image.py SETUP_BIN STUB_BIN OUT [SETUP_SECTS]

A smaller SETUP_SECTS makes a loader read only part of the setup part."""
import struct
import sys

setup_bin, stub_bin, out = sys.argv[1:4]
short_sects = int(sys.argv[4]) if len(sys.argv) > 4 else None
setup = bytearray(open(setup_bin, 'rb').read())
stub = bytearray(open(stub_bin, 'rb').read())
if len(setup) != 0x5000:
    sys.exit('setup.bin is not 0x5000 bytes')
stub += bytes(-len(stub) % 512)
struct.pack_into('<B', setup, 0x1f1, short_sects or len(setup) // 512 - 1)   # setup_sects
struct.pack_into('<I', setup, 0x1f4, len(stub) // 16)        # syssize
struct.pack_into('<H', setup, 0x1fe, 0xaa55)                 # boot_flag
struct.pack_into('<I', setup, 0x214, 0x100000)               # code32_start
struct.pack_into('<B', setup, 0x211, 0x01)                   # loadflags: loaded high
open(out, 'wb').write(setup + stub)
