// The unaccepted-memory bitmap configuration table, a format shared with
// firmware and the kernel proper: one bit per unit, set while unaccepted.
#pragma once

#include <boot/efi/efi.h>

struct efi_unaccepted_memory {
  u32 version;
  u32 unit_size;
  u64 phys_base;
  u64 size;  // bytes of bitmap
  u8 bitmap[];
};
static_assert(sizeof(efi_unaccepted_memory) == 24);
static_assert(offsetof(efi_unaccepted_memory, phys_base) == 8);
static_assert(offsetof(efi_unaccepted_memory, size) == 16);

inline constexpr efi_guid_t UNACCEPTED_BITMAP_TABLE_GUID =
    efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);
