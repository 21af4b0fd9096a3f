// The test loader's boot flow: read what multiboot gives, place the boot
// image (or an ELF64 kernel proper) and boot_params, enter it. 32-bit
// protected mode, paging off; physical addresses below 4 GiB are pointers,
// above 4 GiB they are reached through long-mode copies.
#include <boot/boot_params.h>

#include "boot_setup.h"
#include "machine.h"
#include "multiboot.h"
#include "options.h"

namespace {

// Low memory that stays valid after the loader is gone: the image places
// itself from 1 MiB upwards and never below.
constexpr u32 LOW_BOOT_PARAMS = 0x10000;
constexpr u32 LOW_CMDLINE = 0x11000;      // 4 KiB
constexpr u32 LOW_SETUP_CHAIN = 0x12000;  // 4 KiB
constexpr u32 LOW_E820_EXT = 0x13000;     // 4 KiB
constexpr u32 LOW_GDT = 0x14000;
constexpr u32 LOW_STACK_TOP = 0x18000;
constexpr u32 LOW_TABLES = 0x20000;       // PML5, PML4, PDPT, page directories
constexpr u32 LOW_END = 0x9f000;
constexpr u32 CMDLINE_MAX = 4095;

constexpr u64 FOUR_GIB = 1ull << 32;
constexpr u64 ONE_GIB = 1ull << 30;
constexpr u32 MAP_GIB_MAX = 64;
constexpr u32 REGIONS_MAX = E820_MAX_ENTRIES_BOOT_PARAMS + (4096 - sizeof(setup_data)) / sizeof(boot_e820_entry);

MemRegion regions[REGIONS_MAX];
u32 region_count;
char loader_cmdline[4096];
u32 top_table;       // physical address of the PML5 or PML4
u32 cr4_extra;       // CR4.LA57 when entering with 5-level paging
u64 map_top;         // end of the identity map

struct Range {
  u64 start, end;
};
Range module_file, module_ramdisk;

u8 *ptr(u64 phys) { return reinterpret_cast<u8 *>((u32)phys); }

bool overlaps(u64 s, u64 e, Range r) { return s < r.end && r.start < e; }

bool in_ram(u64 s, u64 e) {
  for (u32 i = 0; i < region_count; i++)
    if (regions[i].type == E820_TYPE_RAM && s >= regions[i].addr && e <= regions[i].addr + regions[i].size)
      return true;
  return false;
}

// A destination must be RAM and clear of the loader and of its low area.
void check_destination(const char *what, u64 s, u64 e) {
  if (!in_ram(s, e)) loader_fail_at(what, s);
  if (overlaps(s, e, {(u32)__loader_start, (u32)__loader_end}))
    loader_fail_at("destination overlaps the test loader itself", s);
  if (overlaps(s, e, {LOW_BOOT_PARAMS, LOW_END}))
    loader_fail_at("destination overlaps the loader's low memory", s);
  if (overlaps(s, e, module_ramdisk)) loader_fail_at("destination overlaps the ramdisk", s);
  if (e > map_top) loader_fail_at("destination beyond the identity map", s);
}

bool cpu_has_long_mode();

void long_mode_job(u64 dst, u64 src, u64 len, bool zero) {
  if (!cpu_has_long_mode()) loader_fail("memory above 4 GiB needs a processor with long mode");
  CopyJob job{dst, src, len, zero ? 1u : 0u, 0};
  lm_copy(top_table, cr4_extra, &job);
}

void phys_copy(u64 dst, u64 src, u64 len) {
  if (dst + len <= FOUR_GIB && src + len <= FOUR_GIB) __builtin_memmove(ptr(dst), ptr(src), (u32)len);
  else long_mode_job(dst, src, len, false);
}

void phys_zero(u64 dst, u64 len) {
  if (dst + len <= FOUR_GIB) __builtin_memset(ptr(dst), 0, (u32)len);
  else long_mode_job(dst, 0, len, true);
}

bool cpu_has_long_mode() {
  u32 a, b, c, d;
  cpuid(0x80000000, 0, &a, &b, &c, &d);
  if (a < 0x80000001) return false;
  cpuid(0x80000001, 0, &a, &b, &c, &d);
  return d & (1u << 29);
}

bool cpu_has_la57() {
  u32 a, b, c, d;
  cpuid(0, 0, &a, &b, &c, &d);
  if (a < 7) return false;
  cpuid(7, 0, &a, &b, &c, &d);
  return c & (1u << 16);
}

void read_memory_map(const MultibootInfo *mbi) {
  if (mbi->flags & MBI_FLAG_MMAP) {
    u32 p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
    while (p + sizeof(MultibootMmapEntry) <= end) {
      const MultibootMmapEntry *e = reinterpret_cast<const MultibootMmapEntry *>(p);
      if (e->len) {
        if (region_count == REGIONS_MAX) loader_fail("firmware memory map has too many entries");
        regions[region_count++] = {e->addr, e->len, e->type};
      }
      p += e->size + 4;
    }
  } else if (mbi->flags & MBI_FLAG_MEM) {
    regions[region_count++] = {0, (u64)mbi->mem_lower << 10, E820_TYPE_RAM};
    regions[region_count++] = {0x100000, (u64)mbi->mem_upper << 10, E820_TYPE_RAM};
  }
  if (!region_count) loader_fail("no memory map from the multiboot loader");
}

// Identity map of [0, map_top) with 2 MiB pages; 5-level adds one table on top.
void build_page_tables(bool la57) {
  u64 ram_top = 0;
  for (u32 i = 0; i < region_count; i++)
    if (regions[i].type == E820_TYPE_RAM && regions[i].addr + regions[i].size > ram_top)
      ram_top = regions[i].addr + regions[i].size;
  u32 gib = (u32)((ram_top + ONE_GIB - 1) >> 30);
  if (gib < 4) gib = 4;
  if (gib > MAP_GIB_MAX) gib = MAP_GIB_MAX;
  map_top = (u64)gib << 30;

  u32 pml5 = LOW_TABLES, pml4 = pml5 + 0x1000, pdpt = pml4 + 0x1000, pd = pdpt + 0x1000;
  static_assert(LOW_TABLES + (3 + MAP_GIB_MAX) * 0x1000 <= LOW_END);
  __builtin_memset(ptr(pml5), 0, (3 + gib) * 0x1000);
  u64 *t5 = reinterpret_cast<u64 *>(pml5), *t4 = reinterpret_cast<u64 *>(pml4);
  u64 *t3 = reinterpret_cast<u64 *>(pdpt), *t2 = reinterpret_cast<u64 *>(pd);
  t5[0] = pml4 | 0x3;
  t4[0] = pdpt | 0x3;
  for (u32 g = 0; g < gib; g++) t3[g] = (pd + g * 0x1000) | 0x3;
  for (u32 i = 0; i < gib * 512; i++) t2[i] = ((u64)i << 21) | 0x83;
  top_table = la57 ? pml5 : pml4;
  cr4_extra = la57 ? 0x1000 : 0;
}

void load_gdt() {
  u64 *gdt = reinterpret_cast<u64 *>(LOW_GDT);
  gdt[0] = 0;
  gdt[1] = 0x00af9a000000ffffull;  // 0x08: 64-bit code
  gdt[2] = 0x00cf9a000000ffffull;  // 0x10: 32-bit code, flat 4 GiB
  gdt[3] = 0x00cf92000000ffffull;  // 0x18: data, flat 4 GiB
  struct BOOT_PACKED {
    u16 limit;
    u32 base;
  } gdtr{4 * 8 - 1, LOW_GDT};
  __builtin_memcpy(ptr(LOW_GDT + 0x40), &gdtr, sizeof gdtr);
  gdt_load(LOW_GDT + 0x40);
}

// The ACPI RSDP as the BIOS leaves it: in the first KiB of the EBDA or in
// 0xe0000-0xfffff, on a 16-byte boundary, with a zero checksum over 20 bytes.
u64 find_rsdp() {
  u32 ebda = (u32)*reinterpret_cast<volatile u16 *>(0x40e) << 4;
  Range areas[2] = {{ebda, ebda + 1024}, {0xe0000, 0x100000}};
  for (Range a : areas) {
    if (a.start < 0x400) continue;
    for (u32 p = (u32)a.start; p + 20 <= a.end; p += 16) {
      if (__builtin_memcmp(ptr(p), "RSD PTR ", 8)) continue;
      u8 sum = 0;
      for (u32 i = 0; i < 20; i++) sum = (u8)(sum + ptr(p)[i]);
      if (!sum) return p;
    }
  }
  return 0;
}

// Highest page of RAM above 4 GiB inside the identity map, 0 when none.
u64 high_page() {
  u64 best = 0;
  for (u32 i = 0; i < region_count; i++) {
    const MemRegion &r = regions[i];
    if (r.type != E820_TYPE_RAM) continue;
    u64 end = r.addr + r.size < map_top ? r.addr + r.size : map_top;
    u64 page = (end & ~0xfffull) - 0x1000;
    if (end >= 0x1000 && page >= FOUR_GIB && page >= r.addr && page > best) best = page;
  }
  return best;
}

u64 place_image(boot_params *bp, const LoaderOptions &o, const u8 *file, u64 len, u64 *entry) {
  ImageLayout l;
  if (const char *why = inspect_boot_image(file, len, o, &l)) loader_fail(why);
  if (o.la57 && !(l.xloadflags & XLOADFLAG_5LEVEL))
    loader_fail("image does not take 5-level paging at its 64-bit entry (xloadflags bit 5 clear)");
  bp_take_image_header(bp, file, l, o.load_address);
  u64 s = o.load_address, e = s + l.pm_size;
  check_destination("protected-mode part does not fit in RAM", s, e);
  phys_copy(s, (u32)file + l.setup_size, l.pm_size);
  *entry = o.entry == 64 ? s + 0x200 : s;
  return l.cmdline_size;
}

u64 place_elf_kernel(boot_params *bp, const LoaderOptions &o, const u8 *file, u64 len, u64 *entry) {
  ElfPlan plan;
  if (const char *why = inspect_elf_kernel(file, len, &plan)) loader_fail(why);
  if (o.entry != 64) loader_fail("an ELF kernel proper is entered in 64-bit mode only (entry=64)");
  for (u32 i = 0; i < plan.count; i++) {
    const ElfSegment &sg = plan.seg[i];
    check_destination("LOAD segment does not fit in RAM", sg.paddr, sg.paddr + sg.memsz);
    if (overlaps(sg.paddr, sg.paddr + sg.memsz, module_file))
      loader_fail_at("LOAD segment overlaps the kernel file itself", sg.paddr);
  }
  for (u32 i = 0; i < plan.count; i++) {
    const ElfSegment &sg = plan.seg[i];
    phys_copy(sg.paddr, (u32)file + sg.offset, sg.filesz);
    phys_zero(sg.paddr + sg.filesz, sg.memsz - sg.filesz);
  }
  bp_default_header(bp, plan.high - plan.low);
  *entry = plan.entry;
  return bp->hdr.cmdline_size;
}

}  // namespace

extern "C" [[noreturn]] void loader_main(u32 magic, const MultibootInfo *mbi) {
  serial_init();
  if (magic != MULTIBOOT_BOOTLOADER_MAGIC) loader_fail("not started by a multiboot loader");

  // Everything needed from the multiboot records is copied out before the
  // low area is written.
  if (mbi->flags & MBI_FLAG_CMDLINE) {
    const char *c = reinterpret_cast<const char *>(mbi->cmdline);
    u32 n = 0;
    while (c[n] && n < sizeof loader_cmdline - 1) n++;
    if (c[n]) loader_fail("loader command line too long");
    __builtin_memcpy(loader_cmdline, c, n);
  }
  const char *args = loader_cmdline;
  while (*args && *args != ' ') args++;  // the first word names the loader's file
  LoaderOptions o;
  const char *bad;
  u32 bad_len;
  if (!parse_loader_options(args, &o, &bad, &bad_len)) loader_fail("bad option", bad, bad_len);
  if (o.cmdline_len > CMDLINE_MAX) loader_fail("kernel command line too long");

  if (!(mbi->flags & MBI_FLAG_MODS) || mbi->mods_count == 0)
    loader_fail("no file to boot: pass the image or kernel as the first module (-initrd FILE)");
  const MultibootModule *mods = reinterpret_cast<const MultibootModule *>(mbi->mods_addr);
  module_file = {mods[0].mod_start, mods[0].mod_end};
  if (mbi->mods_count > 1) module_ramdisk = {mods[1].mod_start, mods[1].mod_end};
  u32 mem_upper = mbi->flags & MBI_FLAG_MEM ? mbi->mem_upper : 0;
  read_memory_map(mbi);

  if (!in_ram(LOW_BOOT_PARAMS, LOW_END)) loader_fail("low memory 0x10000-0x9f000 is not RAM");
  for (u32 i = 0; i < mbi->mods_count && i < 2; i++)
    if (overlaps(LOW_BOOT_PARAMS, LOW_END, {mods[i].mod_start, mods[i].mod_end}))
      loader_fail_at("a module lies in the loader's low memory", mods[i].mod_start);
  // The 32-bit entry must be reachable on any processor: refusing one without
  // long mode is the image's job.
  if (o.entry == 64 && !cpu_has_long_mode()) loader_fail("the processor has no long mode");
  if (o.la57 && !cpu_has_la57()) loader_fail("la57: the processor has no 5-level paging");
  build_page_tables(o.la57);
  load_gdt();

  boot_params *bp = reinterpret_cast<boot_params *>(LOW_BOOT_PARAMS);
  __builtin_memset(bp, 0, sizeof *bp);
  const u8 *file = ptr(module_file.start);
  u64 file_len = module_file.end - module_file.start;
  u64 entry;
  bool elf = is_elf_file(file, file_len);
  u64 cmdline_size = elf ? place_elf_kernel(bp, o, file, file_len, &entry)
                         : place_image(bp, o, file, file_len, &entry);
  if (o.cmdline_len > cmdline_size) loader_fail("kernel command line longer than cmdline_size");

  // Command line: low, or in the highest RAM page above 4 GiB.
  char *text = reinterpret_cast<char *>(LOW_CMDLINE);
  __builtin_memcpy(text, o.cmdline, o.cmdline_len);
  text[o.cmdline_len] = 0;
  u64 cmdline_at = LOW_CMDLINE;
  if (o.cmdline_high) {
    cmdline_at = high_page();
    if (!cmdline_at) loader_fail("cmdline=high needs RAM above 4 GiB (e.g. --memory 8G)");
    phys_copy(cmdline_at, LOW_CMDLINE, o.cmdline_len + 1);
  }
  bp_set_cmdline(bp, cmdline_at);

  // E820, with an extension node at the end of the setup_data chain when
  // the firmware's map is longer than the block's table.
  setup_data *ext = reinterpret_cast<setup_data *>(LOW_E820_EXT);
  int extra = bp_fill_e820(bp, regions, region_count, ext,
                           (0x1000 - sizeof(setup_data)) / sizeof(boot_e820_entry));
  if (extra < 0) loader_fail("E820 extension does not fit");
  u64 chain_tail = extra ? LOW_E820_EXT : 0;
  bp->alt_mem_k = mem_upper;

  if (o.setup_data_nodes) {
    static u8 chain[SETUP_CHAIN_BYTES_MAX];
    u64 at = o.setup_data_address ? o.setup_data_address : LOW_SETUP_CHAIN;
    u32 used = build_setup_chain(chain, sizeof chain, at, o.setup_data_nodes, chain_tail);
    if (!used) loader_fail("setup_data chain too long");
    if (o.setup_data_address) check_destination("setup_data_addr is not RAM", at, at + used);
    phys_copy(at, (u32)chain, used);
    chain_tail = at;
  }
  bp->hdr.setup_data = chain_tail;

  if (module_ramdisk.end) {
    if (module_ramdisk.end - 1 > bp->hdr.initrd_addr_max)
      loader_fail_at("ramdisk above initrd_addr_max", module_ramdisk.start);
    bp_set_ramdisk(bp, module_ramdisk.start, module_ramdisk.end - module_ramdisk.start);
  }
  if (o.rsdp) bp->acpi_rsdp_addr = find_rsdp();
  if (o.sentinel) bp_scribble_wiped_ranges(bp);

  say("testloader: ");
  say(elf ? "kernel proper entry " : o.entry == 64 ? "64-bit entry " : "32-bit entry ");
  say_hex(entry);
  say(", boot_params ");
  say_hex(LOW_BOOT_PARAMS);
  say(", command line at ");
  say_hex(cmdline_at);
  if (o.la57) say(", 5-level paging");
  say("\n");
  if (o.entry == 32) enter32((u32)entry, LOW_BOOT_PARAMS, LOW_STACK_TOP);
  enter64(top_table, cr4_extra, (u32)entry, (u32)(entry >> 32), LOW_BOOT_PARAMS, LOW_STACK_TOP);
}
