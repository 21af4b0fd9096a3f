#!/usr/bin/env python3
"""Writes a copy of a boot image with one byte flipped in the middle of its
compressed payload (headers and checksum trailer left as they are)."""
import struct
import sys

src, dst = sys.argv[1:3]
img = bytearray(open(src, 'rb').read())
offset, length = struct.unpack_from('<II', img, 0x248)
img[0x5000 + offset + length // 2] ^= 0x01
open(dst, 'wb').write(img)
