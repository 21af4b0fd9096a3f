// Identity paging of the relocated decompressor: the generic mapping routine
// over 4- or 5-level tables, the table-page pool in the image, the
// page-fault mapper and single-page attribute changes. Long mode, interrupts
// off; tables hold physical addresses and are reached through hw_phys.
#include "decompressor/identmap.h"

#include <boot/hw.h>

#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/idt.h"
#include "decompressor/params.h"
#include "decompressor/paging_switch.h"
#include "decompressor/string.h"

extern "C" {
x86_mapping_info identmap_info;
pgtable_pool identmap_pool;
u64 identmap_top;
}

namespace {
constexpr u64 kPage = 0x1000;
constexpr u64 kP4dSpan = 1ull << 39;
constexpr u64 kHeadTablesSize = 0x6000;  // the head's PML4, PDPT and four PDs
constexpr u64 kPoolAfterHead = 0x1a000;
constexpr u64 kPoolWhole = 0x20000;
constexpr u64 kCmdlineSpan = 2048;
constexpr u64 kCacheLine = 64;
constexpr u64 kUnexpectedFaultBits = 0x1 | 0x4 | 0x8;  // protection, user mode, reserved bit

u64 entry_address(u64 entry) { return entry & pte_address_bits & ~(kPage - 1); }
u64 read_entry(u64 table, u64 index) { return phys_read<u64>(table + 8 * index); }
void write_entry(u64 table, u64 index, u64 value) { *phys_ptr<volatile u64>(table + 8 * index) = value; }

// End of the piece of [addr, end) inside one `span`-sized, aligned block.
u64 piece_end(u64 addr, u64 end, u64 span) {
  u64 next = (addr & ~(span - 1)) + span;
  return next - 1 < end - 1 ? next : end;
}

u64 take_table(x86_mapping_info *info) {
  void *page = info->alloc_pgt_page(info->context);
  return page ? hw_virt_to_phys(page) : 0;
}

int fill_pmd(x86_mapping_info *info, u64 pmd, u64 addr, u64 end) {
  for (addr &= ~(PMD_SIZE - 1); addr < end; addr += PMD_SIZE) {
    u64 index = (addr >> 21) & 511;
    // Existing mappings and their flags win over new requests.
    if (read_entry(pmd, index) & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)) continue;
    write_entry(pmd, index, (addr - info->offset) | info->page_flag);
  }
  return 0;
}

using FillLevel = int (*)(x86_mapping_info *info, u64 table, u64 addr, u64 end);

// Fills the table the entry at `slot` points to; an absent one is taken from
// the pool and linked only once it is filled.
int fill_below(x86_mapping_info *info, u64 slot, u64 addr, u64 end, FillLevel fill, u64 link_bits) {
  u64 entry = phys_read<u64>(slot);
  if (entry & PTE_PRESENT) return fill(info, entry_address(entry), addr, end);
  u64 page = take_table(info);
  if (!page) return IDENTMAP_ENOMEM;
  if (int r = fill(info, page, addr, end)) return r;
  *phys_ptr<volatile u64>(slot) = page | info->kernpg_flag | link_bits;
  return 0;
}

int fill_pud(x86_mapping_info *info, u64 pud, u64 addr, u64 end) {
  for (u64 next; addr < end; addr = next) {
    next = piece_end(addr, end, PUD_SIZE);
    u64 index = (addr >> 30) & 511;
    u64 entry = read_entry(pud, index);
    if (entry & PTE_LARGE) continue;
    if (info->direct_gbpages && !(addr & (PUD_SIZE - 1)) && !(next & (PUD_SIZE - 1)) && !(entry & PTE_PRESENT)) {
      write_entry(pud, index, (addr - info->offset) | info->page_flag);
      continue;
    }
    if (int r = fill_below(info, pud + 8 * index, addr, next, fill_pmd, 0)) return r;
  }
  return 0;
}

// `base` is the P4D table, or with four levels the top-level entry itself
// (p4d_entry_count is then 1, so the index is always 0).
int fill_p4d(x86_mapping_info *info, u64 base, u64 addr, u64 end) {
  for (u64 next; addr < end; addr = next) {
    next = piece_end(addr, end, kP4dSpan);
    u64 slot = base + 8 * ((addr >> 39) & (p4d_entry_count - 1));
    if (int r = fill_below(info, slot, addr, next, fill_pud, PTE_SOFTWARE_58)) return r;
  }
  return 0;
}
}  // namespace

extern "C" {
int kernel_ident_mapping_init(x86_mapping_info *info, u64 top, u64 start, u64 end) {
  u64 addr = start + info->offset;
  end += info->offset;
  if (!info->kernpg_flag) info->kernpg_flag = IDENTMAP_TABLE_FLAGS | encryption_bit_mask;
  const u64 span = 1ull << top_level_shift;
  for (u64 next; addr < end; addr = next) {
    next = piece_end(addr, end, span);
    u64 slot = top + 8 * ((addr >> top_level_shift) & 511);
    int r = five_level_paging ? fill_below(info, slot, addr, next, fill_p4d, PTE_SOFTWARE_58)
                              : fill_p4d(info, slot, addr, next);
    if (r) return r;
  }
  return 0;
}

void *identmap_take_page(void *context) {
  auto *pool = static_cast<pgtable_pool *>(context);
  if (pool->used >= pool->size) return nullptr;
  u64 page = pool->base + pool->used;
  pool->used += kPage;
  return phys_ptr<void>(page);
}

void identmap_add_range(u64 start, u64 end) {
  start &= ~(PMD_SIZE - 1);
  end = (end + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&identmap_info, identmap_top, start, end))
    boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}

void setup_identity_paging(boot_params *bp) {
  identmap_info.alloc_pgt_page = identmap_take_page;
  identmap_info.context = &identmap_pool;
  identmap_info.page_flag = IDENTMAP_LEAF_FLAGS | encryption_bit_mask;
  identmap_info.kernpg_flag = IDENTMAP_TABLE_FLAGS | encryption_bit_mask;
  identmap_pool.used = 0;
  pte_address_bits &= ~encryption_bit_mask;

  identmap_top = hw_read_cr3() & pte_address_bits & ~(kPage - 1);
  u64 in_use = five_level_paging ? entry_address(read_entry(identmap_top, 0)) : identmap_top;
  const identmap_layout image = identmap_image_layout();
  bool head_tables = in_use == image.page_tables;
  identmap_pool.base = head_tables ? image.page_tables + kHeadTablesSize : image.page_tables;
  identmap_pool.size = head_tables ? kPoolAfterHead : kPoolWhole;
  boot_memset(phys_ptr<u8>(identmap_pool.base), 0, identmap_pool.size);
  // Foreign tables: start from an empty top table, carrying nothing over.
  if (!head_tables) identmap_top = hw_virt_to_phys(identmap_take_page(&identmap_pool));

  identmap_add_range(image.head, image.image_end);
  active_boot_params = bp;
  u64 bp_phys = hw_virt_to_phys(bp);
  identmap_add_range(bp_phys, bp_phys + sizeof(boot_params));
  u64 cmdline = boot_cmdline_address();
  identmap_add_range(cmdline, cmdline + kCmdlineSpan);
  u64 node = bp->hdr.setup_data;
  for (unsigned n = 0; node && n < SETUP_DATA_MAX_NODES; n++) {
    u32 len = phys_read<u32>(node + offsetof(setup_data, len));
    identmap_add_range(node, node + sizeof(setup_data) + len);
    node = phys_read<u64>(node + offsetof(setup_data, next));
  }

  map_cc_blob_and_check_cbit(identmap_top);
  hw_write_cr3(identmap_top);
  refuse_unsupported_snp();
}

void report_page_fault(const char *message, u64 error_code, u64 address, u64 ip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex(error_code);
  console_write("\nCR2: 0x");
  console_write_hex(address);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex(ip - identmap_image_layout().head);
  console_write("\n");
  boot_fatal("Stopping.\n");
}

void page_fault_mapper(pt_regs *regs, u64 error_code) {
  u64 address = hw_read_cr2();
  if (error_code & kUnexpectedFaultBits) report_page_fault("Unexpected page-fault:", error_code, address, regs->ip);
  if (on_boot_ghcb_page(address)) report_page_fault("Page-fault on GHCB page:", error_code, address, regs->ip);
  u64 region = address & ~(PMD_SIZE - 1);
  identmap_add_range(region, region + PMD_SIZE);
}

int change_page_bits(u64 address, u64 set, u64 clear) {
  // Touch first: an unmapped page gets its 2 MiB region from the fault handler.
  (void)*phys_ptr<volatile u64>(address);

  // Walk every level by the address's own index, so that no other address's
  // entry can be edited; refuse what a 4 KiB entry cannot reach.
  if (address >> (top_level_shift + 9)) return IDENTMAP_EINVAL;
  u64 p4d_base = identmap_top + 8 * ((address >> top_level_shift) & 511);
  if (five_level_paging) {
    u64 top_entry = phys_read<u64>(p4d_base);
    if (!(top_entry & PTE_PRESENT)) return IDENTMAP_EINVAL;
    p4d_base = entry_address(top_entry) + 8 * ((address >> 39) & 511);
  }
  u64 p4d = phys_read<u64>(p4d_base);
  if (!(p4d & PTE_PRESENT)) return IDENTMAP_EINVAL;
  u64 pud_table = entry_address(p4d);
  u64 pud = read_entry(pud_table, (address >> 30) & 511);
  if (!(pud & PTE_PRESENT) || (pud & PTE_LARGE)) return IDENTMAP_EINVAL;  // 1 GiB leaves are not split
  u64 pmd_table = entry_address(pud);
  u64 pmd_index = (address >> 21) & 511;
  u64 pmd = read_entry(pmd_table, pmd_index);
  if (!(pmd & PTE_PRESENT)) return IDENTMAP_EINVAL;

  if (pmd & PTE_LARGE) {
    u64 table = take_table(&identmap_info);
    if (!table) return IDENTMAP_ENOMEM;
    u64 base = address & ~(PMD_SIZE - 1);
    u64 flags = identmap_info.page_flag & ~PTE_LARGE;  // bit 7 of a 4 KiB entry is PAT
    for (u64 i = 0; i < 512; i++) write_entry(table, i, (base + i * kPage) | flags);
    pmd = table | identmap_info.kernpg_flag;
    write_entry(pmd_table, pmd_index, pmd);
    hw_write_cr3(identmap_top);
  }

  u64 pte_table = entry_address(pmd);
  u64 pte_index = (address >> 12) & 511;
  u64 page = address & ~(kPage - 1);
  if ((set | clear) & encryption_bit_mask) {
    // Lines cached under the old encryption state must not be written back
    // under the new one.
    hw_mfence();
    for (u64 line = 0; line < kPage; line += kCacheLine) hw_clflush(page + line);
    if (clear) make_page_shared(page);
  }
  write_entry(pte_table, pte_index, (read_entry(pte_table, pte_index) | set) & ~clear);
  if (set & encryption_bit_mask) make_page_private(page);
  hw_write_cr3(identmap_top);
  return 0;
}

int page_make_unencrypted(u64 address) { return change_page_bits(address, 0, encryption_bit_mask); }
int page_make_encrypted(u64 address) { return change_page_bits(address, encryption_bit_mask, 0); }
int page_make_absent(u64 address) { return change_page_bits(address, 0, PTE_PRESENT); }
}
