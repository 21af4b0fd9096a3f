// The unaccepted-memory bitmap: bit routines and on-demand acceptance of a
// range (the decompressor's output). Any CPU mode that runs 64-bit C++.
#pragma once

#include <boot/types.h>

extern "C" {
// Set or clear `count` bits from `first`; never touches bytes past the last bit.
void set_bit_range(u8 *bitmap, u32 first, u32 count);
void clear_bit_range(u8 *bitmap, u32 first, u32 count);
// First set (clear) bit in [offset, size); size when there is none.
u64 scan_for_set_bit(const u8 *bitmap, u64 size, u64 offset);
u64 scan_for_clear_bit(const u8 *bitmap, u64 size, u64 offset);
// Accepts every still-unaccepted unit of acceptance_table overlapping
// [start, start + size) and clears its bit.
void accept_range_on_demand(u64 start, u64 size);
}
