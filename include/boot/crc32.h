// IEEE 802.3 CRC-32 in its reflected form (polynomial 0xedb88320), one byte
// at a time: the image's checksum trailer, the module version records and the
// test kernel's initrd sum. Usable hosted and freestanding.
#pragma once

#include <boot/types.h>

// One byte into the register; no pre- or post-inversion.
constexpr u32 crc32_update(u32 crc, u8 byte) {
  crc ^= byte;
  for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  return crc;
}

// The register over a block, preset to all ones, not inverted at the end.
inline u32 crc32_raw(const u8 *p, size_t n) {
  u32 crc = 0xffffffffu;
  for (size_t i = 0; i < n; i++) crc = crc32_update(crc, p[i]);
  return crc;
}

// The standard CRC-32 (preset and final inversion).
inline u32 crc32_standard(const u8 *p, size_t n) { return ~crc32_raw(p, n); }
