// ACPI for the decompressor: the RSDP address (boot_params, EFI tables, BIOS
// areas) and the SRAT's non-hot-pluggable memory ranges. Long mode, tables
// read in place through the physical-memory seam.
#pragma once

#include <boot/types.h>

#include "decompressor/addr_range.h"

inline constexpr unsigned MAX_IMMOVABLE_RANGES = 2048;
extern addr_range immovable_ranges[MAX_IMMOVABLE_RANGES];

// Physical address of the RSDP, or 0. Halts when boot_params claims EFI but
// names no system table or no configuration-table array.
u64 rsdp_lookup();
// Fills immovable_ranges from the SRAT; the count, 0 meaning no restriction.
int srat_collect_immovable();
