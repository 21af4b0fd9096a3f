// boot_params as the test loader fills it, and the checks of the files it
// boots. Portable: runs in the 32-bit loader and in host tests.
#include "boot_setup.h"

#include <boot/elf.h>

namespace {

// Checks a boot image or ELF kernel held in memory and fills boot_params from plain numbers. The
// inspect functions return a reason string or null, and their layout or plan is complete only on
// null. An image's layout then feeds bp_take_image_header, while an ELF kernel gets
// bp_default_header. The memory map, command line, ramdisk and setup_data chain are filled in
// separately, and scribbling also overwrites fields set earlier if they lie outside the kept
// ranges.
u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 get32(const u8 *p) { return get16(p) | (u32)get16(p + 2) << 16; }

constexpr u32 HDR_OFFSET = 0x1f1;
constexpr u64 FOUR_GIB = 1ull << 32;
constexpr u16 ELF_TYPE_EXEC = 2;
constexpr u16 ELF_MACHINE_X86_64 = 62;

// The ranges of boot_params that cleaning keeps; everything else is wiped.
struct KeptRange {
  u16 offset, length;
};
constexpr KeptRange kept_ranges[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},
    {0x1e4, 0x4},  {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},  {0x290, 0x40},
    {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

// Ranges exclude their end: {0x040, 0x14} keeps 0x53 but not 0x54.
bool is_kept(u32 off) {
  for (const KeptRange &r : kept_ranges)
    if (off >= r.offset && off < (u32)r.offset + r.length) return true;
  return false;
}

// Harmless node types: understood by nobody here, so every reader skips them.
constexpr u32 HARMLESS_TYPE_A = 6;
constexpr u32 HARMLESS_TYPE_B = 9;
constexpr u32 INDIRECT_DATA_LEN = 64;

}  // namespace

const char *inspect_boot_image(const u8 *file, u64 len, const LoaderOptions &o, ImageLayout *out) {
  // This minimum puts every fixed header offset read below inside the file.
  if (len < 0x400) return "image file too short for a setup header";
  if (get16(file + 0x1fe) != 0xaa55) return "no boot signature 0xaa55 at offset 0x1fe";
  if (get32(file + 0x202) != SETUP_HEADER_MAGIC) return "no setup header (\"HdrS\") at offset 0x202";
  out->version = get16(file + 0x206);
  if (out->version < 0x0206) return "boot protocol older than 2.06";
  if (file[0x200] != 0xeb) return "setup header does not start with a short jump";
  // The jump at 0x200 skips the header: its target is the header's end.
  // A header longer than ours is copied as far as we know it.
  s32 end = 0x202 + (s8)file[0x201];
  // The displacement is signed and counts from 0x202: 0x6a gives end 0x26c and header_len 0x26c -
  // 0x1f1 = 0x7b. A backward jump is refused here too.
  if (end < 0x23c) return "setup header's jump ends it before cmdline_size";
  if (end > (s32)(HDR_OFFSET + sizeof(setup_header))) end = HDR_OFFSET + sizeof(setup_header);
  out->header_len = (u32)end - HDR_OFFSET;

  // A setup_sects of 0 stands for 4, and the boot sector comes on top: 0 gives (4 + 1) * 512 =
  // 2560 bytes.
  u32 sects = file[0x1f1] ? file[0x1f1] : 4;
  out->setup_size = (sects + 1) * 512;
  // Widened before multiplying: a syssize of 0x10000000 would wrap to 0 in 32 bits.
  u64 pm = (u64)get32(file + 0x1f4) * 16;
  if (pm == 0 || out->setup_size + pm > len) return "file shorter than setup_sects and syssize say";
  out->pm_size = (u32)pm;
  // Older headers do not define this field; reading it as 0 makes the 64-bit entry test below
  // refuse such images.
  out->xloadflags = out->version >= 0x020c ? get16(file + 0x236) : 0;
  out->cmdline_size = get32(file + 0x238);
  out->initrd_addr_max = get32(file + 0x22c);

  if (!(file[0x211] & LOADFLAG_HIGH)) return "protected-mode part is not loaded high (loadflags bit 0 clear)";
  if (o.load_address != 0x100000 && !file[0x234])
    return "image is not relocatable: it loads at 0x100000 only";
  if (o.entry == 64 && !(out->xloadflags & XLOADFLAG_ENTRY_64))
    return "image has no 64-bit entry (xloadflags bit 0 clear)";
  // The end of the image counts, not its start: 0xfff00000 plus 0x200000 bytes crosses the line,
  // while ending exactly at 4 GiB does not.
  if (o.load_address + pm > FOUR_GIB) {
    if (o.entry != 64) return "a load address above 4 GiB needs entry=64";
    if (!(out->xloadflags & XLOADFLAG_ABOVE_4G))
      return "image may not be loaded above 4 GiB (xloadflags bit 1 clear)";
  }
  if (o.la57 && o.entry != 64) return "la57 needs entry=64";
  if (o.cmdline_high && out->version < 0x020c) return "cmdline=high needs boot protocol 2.12";
  if (o.cmdline_high && o.sentinel)
    return "cmdline=high and sentinel do not mix: cleaning wipes ext_cmd_line_ptr";
  if (o.setup_data_nodes && out->version < 0x0209) return "setup_data needs boot protocol 2.09";
  if (o.cmdline_len > out->cmdline_size) return "command line longer than the image's cmdline_size";
  return nullptr;
}

void bp_take_image_header(boot_params *bp, const u8 *file, const ImageLayout &l, u64 load_address) {
  // The copy comes first so that the loader's own values below replace whatever the file held.
  __builtin_memcpy(&bp->hdr, file + HDR_OFFSET, l.header_len);
  setup_header &h = bp->hdr;
  h.type_of_loader = 0xff;
  // No real-mode setup runs on these entries, so no setup heap either; the
  // randomisation flag is the image's to set.
  h.loadflags = (u8)((h.loadflags | LOADFLAG_HIGH) & ~(LOADFLAG_HEAP | LOADFLAG_RANDOMISED));
  // The field has 32 bits, so a higher address is stored as 0 instead of being cut: 0x100200000
  // would otherwise read as 0x200000.
  h.code32_start = load_address < FOUR_GIB ? (u32)load_address : 0;
  h.ramdisk_image = h.ramdisk_size = 0;
  h.cmd_line_ptr = 0;
  // Touched only when the copied header reaches this field; a shorter one leaves it as the caller
  // had it.
  if (l.header_len > __builtin_offsetof(setup_header, setup_data)) h.setup_data = 0;
}

void bp_default_header(boot_params *bp, u64 span) {
  setup_header &h = bp->hdr;
  h.setup_sects = 0;
  h.boot_flag = 0xaa55;
  // Stored little-endian as eb 6a, a short jump whose target is 0x202 + 0x6a = 0x26c.
  h.jump = 0x6aeb;
  h.header = SETUP_HEADER_MAGIC;
  h.version = BOOT_PROTOCOL_VERSION;
  h.type_of_loader = 0xff;
  h.loadflags = LOADFLAG_HIGH;
  h.initrd_addr_max = 0x7fffffff;
  h.kernel_alignment = 0x200000;
  h.relocatable_kernel = 0;
  // A power of two: 1 << 21 is 0x200000, the same as kernel_alignment.
  h.min_alignment = 21;
  h.xloadflags = XLOADFLAG_ENTRY_64;
  h.cmdline_size = 0x7ff;
  h.pref_address = 0x1000000;
  h.init_size = (u32)span;
}

int bp_fill_e820(boot_params *bp, const MemRegion *regions, u32 count, setup_data *ext,
                 u32 ext_capacity) {
  // With 130 regions, 128 go into the table and 2 into ext.
  u32 in_table = count < E820_MAX_ENTRIES_BOOT_PARAMS ? count : E820_MAX_ENTRIES_BOOT_PARAMS;
  for (u32 i = 0; i < in_table; i++) {
    bp->e820_table[i].addr = regions[i].addr;
    bp->e820_table[i].size = regions[i].size;
    bp->e820_table[i].type = regions[i].type;
  }
  bp->e820_entries = (u8)in_table;
  u32 rest = count - in_table;
  if (rest == 0) return 0;
  // On failure the table is already filled but ext is untouched. A null ext is fine as long as
  // nothing spills over.
  if (!ext || rest > ext_capacity) return -1;
  ext->next = 0;
  ext->type = SD_E820_EXTENSION;
  ext->len = rest * (u32)sizeof(boot_e820_entry);
  for (u32 i = 0; i < rest; i++) {
    boot_e820_entry e{regions[in_table + i].addr, regions[in_table + i].size,
                      regions[in_table + i].type};
    __builtin_memcpy(ext->data + i * sizeof(boot_e820_entry), &e, sizeof e);
  }
  return (int)rest;
}

// The address is split across two fields: 0x23ffff000 becomes 0x3ffff000 in the header and 2 in
// the extension.
void bp_set_cmdline(boot_params *bp, u64 addr) {
  bp->hdr.cmd_line_ptr = (u32)addr;
  bp->ext_cmd_line_ptr = (u32)(addr >> 32);
}

void bp_set_ramdisk(boot_params *bp, u64 addr, u64 size) {
  bp->hdr.ramdisk_image = (u32)addr;
  bp->ext_ramdisk_image = (u32)(addr >> 32);
  bp->hdr.ramdisk_size = (u32)size;
  bp->ext_ramdisk_size = (u32)(size >> 32);
}

void bp_scribble_wiped_ranges(boot_params *bp) {
  u8 *b = reinterpret_cast<u8 *>(bp);
  // The pattern runs from 0xa0 to 0xaf and is never zero, so a byte that cleaning missed stays
  // visible.
  for (u32 off = 0; off < sizeof(boot_params); off++)
    if (!is_kept(off)) b[off] = (u8)(0xa5 ^ (off & 0x0f));
  // Set after the loop, which would otherwise overwrite it with the pattern.
  bp->sentinel = 0xff;
}

// Nodes are written to buf but linked by their future physical addresses, so the bytes must be
// copied to phys unchanged. Every third node (i = 2, 5, ...) is indirect. A count of 0 also
// returns 0, just like a buffer that is too small.
u32 build_setup_chain(u8 *buf, u32 cap, u64 phys, u32 count, u64 tail) {
  u32 used = 0;
  for (u32 i = 0; i < count; i++) {
    bool indirect = i % 3 == 2;
    // Direct payloads grow by 8 bytes per node (8, 16, then 32 at i = 3), so lengths differ yet
    // stay multiples of 8.
    u32 len = indirect ? (u32)sizeof(setup_indirect) : 8 + 8 * i;
    u32 node_size = (u32)sizeof(setup_data) + len;
    u32 blob = indirect ? INDIRECT_DATA_LEN : 0;
    // Tested before the node is written, so nothing lands past cap, though earlier nodes remain in
    // buf.
    if (used + node_size + blob > cap) return 0;
    setup_data *sd = reinterpret_cast<setup_data *>(buf + used);
    u32 next_off = used + node_size + blob;
    sd->next = i + 1 == count ? tail : phys + next_off;
    sd->len = len;
    if (indirect) {
      sd->type = SD_INDIRECT;
      // The data blob sits right behind its node and is not counted in the node's len; only this
      // address leads to it.
      setup_indirect ind{HARMLESS_TYPE_A, 0, INDIRECT_DATA_LEN, phys + used + node_size};
      __builtin_memcpy(sd->data, &ind, sizeof ind);
      for (u32 j = 0; j < blob; j++) buf[used + node_size + j] = (u8)(0xc0 + j);
    } else {
      sd->type = i % 3 == 0 ? HARMLESS_TYPE_A : HARMLESS_TYPE_B;
      for (u32 j = 0; j < len; j++) sd->data[j] = (u8)(0x40 + i + j);
    }
    used = next_off;
  }
  return used;
}

bool is_elf_file(const u8 *file, u64 len) {
  return len >= 4 && file[0] == 0x7f && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

const char *inspect_elf_kernel(const u8 *file, u64 len, ElfPlan *out) {
  elf64_hdr eh;
  if (len < sizeof eh) return "ELF file too short";
  __builtin_memcpy(&eh, file, sizeof eh);
  if (eh.e_ident[4] != 2 || eh.e_ident[5] != 1) return "not a little-endian ELF64 file";
  if (eh.e_type != ELF_TYPE_EXEC || eh.e_machine != ELF_MACHINE_X86_64)
    return "not an x86-64 executable";
  // Testing e_phoff first keeps len - e_phoff from going below zero, and subtracting avoids a sum
  // that could wrap.
  if (eh.e_phentsize != sizeof(elf64_phdr) || eh.e_phoff > len ||
      (u64)eh.e_phnum * sizeof(elf64_phdr) > len - eh.e_phoff)
    return "program headers outside the file";
  out->count = 0;
  out->entry = eh.e_entry;
  out->low = ~0ull;
  out->high = 0;
  bool entry_inside = false;
  for (u32 i = 0; i < eh.e_phnum; i++) {
    elf64_phdr ph;
    __builtin_memcpy(&ph, file + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (out->count == ELF_SEGMENTS_MAX) return "too many LOAD segments";
    // With filesz no larger than memsz, the loader can zero memsz - filesz bytes after the copy
    // without underflow.
    if (ph.p_filesz > ph.p_memsz || ph.p_offset > len || ph.p_filesz > len - ph.p_offset)
      return "LOAD segment outside the file";
    if (ph.p_paddr + ph.p_memsz < ph.p_paddr) return "LOAD segment wraps around";
    out->seg[out->count++] = {ph.p_offset, ph.p_paddr, ph.p_filesz, ph.p_memsz};
    if (ph.p_paddr < out->low) out->low = ph.p_paddr;
    if (ph.p_paddr + ph.p_memsz > out->high) out->high = ph.p_paddr + ph.p_memsz;
    // The entry is compared with physical ranges, since segments are placed at p_paddr; p_vaddr
    // plays no part.
    if (eh.e_entry >= ph.p_paddr && eh.e_entry < ph.p_paddr + ph.p_memsz) entry_inside = true;
  }
  if (out->count == 0) return "no LOAD segment";
  if (!entry_inside) return "entry point outside every LOAD segment's physical range";
  return nullptr;
}
