// Identity paging of the decompressor: the generic identity-mapping routine,
// its table-page pool, the on-demand page-fault mapper with its report, and
// the single-page attribute changes used by the SEV support. Long mode,
// interrupts off, after the image has moved (boot-loader road only).
#pragma once

#include <boot/boot_params.h>
#include <boot/types.h>

struct pt_regs;

// Parameters of kernel_ident_mapping_init; the callbacks are set at run time.
struct x86_mapping_info {
  void *(*alloc_pgt_page)(void *context);  // one zeroed 4 KiB table page, or null
  void (*free_pgt_page)(void *page, void *context);
  void *context;
  u64 page_flag;    // leaf entries (2 MiB, or 1 GiB)
  u64 offset;       // virtual minus physical
  bool direct_gbpages;
  u64 kernpg_flag;  // entries that point to a lower table
};

// Table pages handed out 4 KiB at a time from base + used; never returned.
struct pgtable_pool {
  u64 base;
  u64 size;
  u64 used;
};

// Page-table entry bits (AMD64 APM vol. 2, "Long-Mode Page Translation").
inline constexpr u64 PTE_PRESENT = 0x1, PTE_WRITE = 0x2, PTE_USER = 0x4, PTE_ACCESSED = 0x20,
                     PTE_DIRTY = 0x40, PTE_LARGE = 0x80, PTE_GLOBAL = 0x100;
inline constexpr u64 PTE_SOFTWARE_58 = 1ull << 58;  // ignored by the processor
inline constexpr u64 IDENTMAP_LEAF_FLAGS = 0x1e3;   // present, writable, accessed, dirty, large, global
inline constexpr u64 IDENTMAP_TABLE_FLAGS = 0x63;   // present, writable, accessed, dirty
inline constexpr u64 PMD_SIZE = 0x200000, PUD_SIZE = 0x40000000;
inline constexpr int IDENTMAP_ENOMEM = -12;
inline constexpr int IDENTMAP_EINVAL = -22;  // change_page_bits: address not reachable

// Where the image lies at run time (physical addresses): `_head`, the end of
// the page-table area, and its first page (`head_page_tables`). A seam: the
// image takes it from the linker symbols, host tests supply their own.
struct identmap_layout {
  u64 head;
  u64 image_end;
  u64 page_tables;
};
identmap_layout identmap_image_layout();

extern "C" {
extern x86_mapping_info identmap_info;
extern pgtable_pool identmap_pool;
// Top-level table of the identity map (CR3 is loaded from it).
extern u64 identmap_top;
// Physical-address bits of an entry; the encryption bit is removed from it
// by setup_identity_paging (initialised data, 0x000fffffffffffff).
extern u64 pte_address_bits;

// Builds and loads the identity map of the image, boot_params, the command
// line and the setup_data records; halts when the pool runs out.
void setup_identity_paging(boot_params *bp);
// Maps [start, end) + offset identically in 2 MiB steps: 0 or -12.
[[nodiscard]] int kernel_ident_mapping_init(x86_mapping_info *info, u64 top, u64 start, u64 end);
// [start, end) widened to 2 MiB boundaries into identmap_top; fatal on failure.
void identmap_add_range(u64 start, u64 end);
// alloc_pgt_page of identmap_info: the next pool page, or null.
void *identmap_take_page(void *pool);

// #PF handler behind pf_entry_stub: maps the 2 MiB region of CR2 or reports.
void page_fault_mapper(pt_regs *regs, u64 error_code);
[[noreturn]] void report_page_fault(const char *message, u64 error_code, u64 address, u64 ip);

// Changes the 4 KiB entry that maps `address` (splitting a 2 MiB leaf):
// 0, -12 (no table page) or -22 (not reachable through a 4 KiB entry).
[[nodiscard]] int change_page_bits(u64 address, u64 set, u64 clear);
[[nodiscard]] int page_make_unencrypted(u64 address);
[[nodiscard]] int page_make_encrypted(u64 address);
[[nodiscard]] int page_make_absent(u64 address);

// Calls into the SEV support (coco/); each does nothing in a guest without SEV.
extern u64 encryption_bit_mask;
void make_page_shared(u64 address);
void make_page_private(u64 address);
bool on_boot_ghcb_page(u64 address);
u64 map_cc_blob_and_check_cbit(u64 top_table);
void refuse_unsupported_snp();
}
