// Physical slot search for load-address randomisation: usable regions cut
// around avoided ranges and setup_data into runs of 2 MiB-aligned slots.
// Long mode; all state in the BSS, filled during one decompression.
#pragma once

#include <boot/types.h>

#include "decompressor/addr_range.h"

inline constexpr u64 SLOT_ALIGN = 0x200000;       // 2 MiB
inline constexpr u64 HUGE_PAGE_1G = 0x40000000;   // 1 GiB
inline constexpr unsigned KASLR_AVOID_COUNT = 8;
inline constexpr unsigned KASLR_MAX_RUNS = 100;

struct slot_run {
  u64 base;
  u64 count;
};

// Indices of kaslr_avoid_ranges.
enum kaslr_avoid_index : unsigned {
  AVOID_DECOMPRESS = 0,
  AVOID_INITRD = 1,
  AVOID_CMDLINE = 2,
  AVOID_BOOTPARAMS = 3,
  AVOID_MEMMAP_FIRST = 4,
};

extern addr_range kaslr_avoid_ranges[KASLR_AVOID_COUNT];
extern u64 kaslr_phys_ceiling;
extern u64 kaslr_1g_pages_reserved;
extern slot_run kaslr_slot_runs[KASLR_MAX_RUNS];
extern u32 kaslr_run_count;
extern u64 kaslr_total_slots;
// Filled from srat_collect_immovable() by the randomisation (0 = none).
extern int immovable_count;

// One usable region; true when the run table is full (stop walking).
bool kaslr_clip_immovable(const addr_range &region, u64 minimum, u64 image_size);
void kaslr_scan_region(u64 start, u64 size, u64 minimum, u64 image_size);
void kaslr_add_slot_run(const addr_range &region, u64 image_size);
