// The 4/5-level paging switch of the 64-bit boot-loader road: chooses the
// depth and, when CR4.LA57 differs, borrows 8 KiB of low memory for a new top
// table and the trampoline copy. Long mode, interrupts off, before the image
// moves (globals live in initialised data and travel with the image).
#include "decompressor/paging_switch.h"

#include <boot/hw.h>

#include "decompressor/addr_range.h"
#include "decompressor/cmdline.h"
#include "decompressor/identmap.h"
#include "decompressor/params.h"
#include "decompressor/string.h"

extern "C" {
__attribute__((section(".data"))) u64 trampoline_area = 0;
}

namespace {
constexpr u64 kPage = 0x1000;
constexpr u64 kAreaSize = 0x2000;
constexpr u64 kLowLimitDefault = 0x9f000;
constexpr u64 kCr4La57 = 1ull << 12;
constexpr u64 kTop5Flags = 0x67;  // present, writable, user, accessed, dirty

alignas(4096) u8 trampoline_backup[kAreaSize];
alignas(16) u8 params_keep_scratch2[4096];

// Table pages that translate the addresses the switch touches; the borrowed
// area must not cover any of them, or zeroing it would pull the tables in use
// out from under the running code. A walk meets at most five pages, and the
// walks cover low memory, the stack, the spare page and the image in 2 MiB
// steps (the image is a few MiB at most).
struct TablePages {
  u64 page[64];
  unsigned count;
  void add(u64 p) {
    for (unsigned i = 0; i < count; i++)
      if (page[i] == p) return;
    if (count < sizeof page / sizeof page[0]) page[count++] = p;
  }
};

u64 table_address(u64 entry) { return entry & pte_address_bits & ~encryption_bit_mask & ~(kPage - 1); }

// Walks `vaddr` through the tables in use (`levels` deep from `top`),
// recording the table pages met when `tables` is given; true when a present
// leaf maps it.
bool walk_in_use(u64 top, unsigned levels, u64 vaddr, TablePages *tables) {
  if (vaddr >> (12 + 9 * levels)) return false;
  u64 table = top;
  for (unsigned level = levels;; level--) {
    if (tables) tables->add(table);
    u64 entry = phys_read<u64>(table + 8 * ((vaddr >> (12 + 9 * (level - 1))) & 511));
    if (!(entry & PTE_PRESENT)) return false;
    if (level == 1 || (level <= 3 && (entry & PTE_LARGE))) return true;  // 4 KiB, 2 MiB or 1 GiB leaf
    table = table_address(entry);
  }
}

// Whether the command line can be read before the image has a page-fault
// handler: on the 32-bit entry road only the first 4 GiB are mapped, and a
// loader may have put the line above them. Reads stop at its NUL, as the
// lookups do, within their 64 KiB window.
bool cmdline_reachable(u64 top, unsigned levels) {
  u64 line = boot_cmdline_address();
  if (!line) return true;
  u64 bound = range_end(line & ~0xfull, 0x10000);
  for (u64 p = line; p < bound;) {
    if (!walk_in_use(top, levels, p, nullptr)) return false;
    for (u64 page_end = (p | (kPage - 1)) + 1; p < page_end && p < bound; p++)
      if (!phys_read<u8>(p)) return true;
  }
  return true;
}

// Lowers the end n of a candidate area [n - 8 KiB, n) below every table page
// it would cover.
u64 below_tables(u64 n, const TablePages &tables) {
  for (bool moved = true; moved;) {
    moved = false;
    for (unsigned i = 0; i < tables.count; i++) {
      u64 p = tables.page[i];
      if (p < n && p + kPage > n - kAreaSize) {
        n = p;
        moved = true;
      }
    }
  }
  return n;
}

// Top of usable low memory: BIOS data area values, or 0x9f000 under EFI.
u64 low_memory_limit(const boot_params *bp) {
  u32 sig = bp->efi_info.efi_loader_signature;
  if (sig == EFI_LOADER_SIGNATURE_32 || sig == EFI_LOADER_SIGNATURE_64) return kLowLimitDefault;
  u64 b = (u64)phys_read<u16>(0x413) * 1024;
  if (b < 0x20000 || b > kLowLimitDefault) b = kLowLimitDefault;
  u64 e = (u64)phys_read<u16>(0x40e) * 16;
  if (e > 0x20000 && e < b) b = e;
  return b & ~(kPage - 1);
}

// The highest 8 KiB of RAM below `limit`, clear of the tables in use.
u64 choose_area(const boot_params *bp, u64 limit, const TablePages &tables) {
  u64 fallback = below_tables(limit, tables) - kAreaSize;
  for (int i = (int)bp_e820_entry_count(bp) - 1; i >= 0; i--) {
    const boot_e820_entry &e = bp->e820_table[i];
    if (e.addr >= limit || e.type != E820_TYPE_RAM) continue;
    u64 end = range_end(e.addr, e.size);
    u64 n = below_tables((end < limit ? end : limit) & ~(kPage - 1), tables);
    u64 area = n - kAreaSize;  // wraps when n is below 8 KiB
    if (area < e.addr) continue;
    if (area > limit) return fallback;
    return area;
  }
  return fallback;
}

// An unreachable command line counts as none: four levels.
bool want_five_levels(bool cmdline_ok) {
  if (!cmdline_ok || cmdline_lookup_flag("no5lvl") != 0) return false;  // -1: no command line
  if (hw_cpuid(0, 0).eax < 7) return false;
  return (hw_cpuid(7, 0).ecx >> 16) & 1;
}
}  // namespace

extern "C" void switch_paging_depth(boot_params *bp, u64 spare_page) {
  if (bp->sentinel) boot_params_clean(bp, params_keep_scratch2);
  active_boot_params = bp;

  bool la57 = (hw_read_cr4() & kCr4La57) != 0;
  u64 top = table_address(hw_read_cr3());
  unsigned levels = la57 ? 5 : 4;

  bool five = want_five_levels(cmdline_reachable(top, levels));
  if (five) {
    five_level_paging = 1;
    top_level_shift = 48;
    p4d_entry_count = 512;
  }
  if (la57 == five) return;

  // While the area is zeroed the code reads and writes low memory, its stack,
  // the spare page and the image (code, the trampoline's source, the backup
  // buffer in the BSS, the GDT the far jumps load from).
  TablePages tables{};
  u8 stack_probe = 0;
  walk_in_use(top, levels, 0, &tables);  // low memory: the area and the BIOS data area
  walk_in_use(top, levels, hw_virt_to_phys(&stack_probe), &tables);
  walk_in_use(top, levels, hw_virt_to_phys(reinterpret_cast<const void *>(&switch_paging_depth)), &tables);
  walk_in_use(top, levels, spare_page, &tables);
  const identmap_layout image = identmap_image_layout();
  // One walk per 2 MiB: a 4 KiB-page table covers no more.
  for (u64 a = image.head; a < image.image_end; a = (a | (PMD_SIZE - 1)) + 1) walk_in_use(top, levels, a, &tables);

  u64 area = choose_area(bp, low_memory_limit(bp), tables);
  trampoline_area = area;

  u8 *low = phys_ptr<u8>(area);
  boot_memcpy(trampoline_backup, low, kAreaSize);
  boot_memset(low, 0, kAreaSize);

  u64 code = area + kPage;
  boot_memcpy(phys_ptr<u8>(code), level_switch_trampoline, level_switch_code_size());
  u64 fixup = code + level_switch_fixup_offset;
  u32 target = phys_read<u32>(fixup) + (u32)code;
  boot_memcpy(phys_ptr<u8>(fixup), &target, sizeof target);

  if (five) {
    u64 entry = top | kTop5Flags;
    boot_memcpy(low, &entry, sizeof entry);
  } else {
    // Entry 0 of the five-level top maps the first 256 TiB; its table becomes
    // the four-level top and everything beyond is dropped.
    boot_memcpy(low, phys_ptr<u8>(table_address(phys_read<u64>(top))), kPage);
  }

  level_switch_call(code, area);

  boot_memcpy(phys_ptr<u8>(spare_page), low, kPage);
  hw_write_cr3(spare_page);
  boot_memcpy(low, trampoline_backup, kAreaSize);
}
