// Load-address randomisation: the memory options of the command line, the
// ranges to avoid, one random 2 MiB-aligned physical slot and the virtual
// offset. Long mode, once, before anything is decompressed.
#pragma once

#include <boot/types.h>

inline constexpr u64 KASLR_MEMMAP_SLOTS = 4;
inline constexpr u64 KASLR_LOWEST_MINIMUM = 0x20000000;  // minimum clamped to 512 MiB
inline constexpr u64 KASLR_VIRT_RANGE = 0x3F000000;      // 1 GiB window less 16 MiB

extern "C" {
// Copy of the command line while the options are parsed (boot heap).
extern char *tmp_cmdline;
extern u32 kaslr_memmap_count;
// Set when a memmap= region could not be recorded: no physical choice.
extern u8 kaslr_memmap_overflow;
extern u8 kaslr_1g_hugepage_mode;

// `output` in: the default physical address, out: the chosen one (or
// unchanged); `virt_addr` out: the virtual load address (untouched with
// "nokaslr"). Never fails the boot, except when the heap is exhausted.
void kaslr_choose_addresses(u64 input, u64 input_size, u64 *output, u64 output_size, u64 *virt_addr);
}
