// Switch between 4- and 5-level paging before the image moves, through a
// copy of the low-memory trampoline; the chosen depth for the identity map.
// Long mode on entry and exit, interrupts off, boot-loader road (the EFI
// stub copies the same trampoline).
#pragma once

#include <boot/boot_params.h>
#include <boot/types.h>

extern "C" {
// Paging depth (initialised data, travels with the image): 0/39/1 for four
// levels, 1/48/512 for five.
extern u32 five_level_paging;
extern u32 top_level_shift;
extern u32 p4d_entry_count;
// The 8 KiB low-memory area last borrowed: page 0 the new top table, page 1
// the trampoline copy.
extern u64 trampoline_area;

// The trampoline's machine code, followed directly by the u16 offset of its
// far jump's 32-bit target (decompressor/trampoline.S). A copy must add its
// base address to the u32 at copy + level_switch_fixup_offset. Call the copy
// in 64-bit mode with RDI = the new top table (below 4 GiB); GDT selectors
// 0x08 (32-bit code) and 0x10 (64-bit code); it toggles CR4.LA57.
extern const u8 level_switch_trampoline[];
extern const u16 level_switch_fixup_offset;

// Cleans boot_params (sentinel), makes it the one in use, chooses the depth
// and switches to it when CR4.LA57 differs; ends with CR3 = spare_page.
void switch_paging_depth(boot_params *bp, u64 spare_page);

// Seam: calls the trampoline copy at `code` with RDI = top_table.
void level_switch_call(u64 code, u64 top_table);
}

// Bytes of trampoline code (those before level_switch_fixup_offset).
inline u32 level_switch_code_size() {
  return (u32)(reinterpret_cast<const u8 *>(&level_switch_fixup_offset) - level_switch_trampoline);
}
