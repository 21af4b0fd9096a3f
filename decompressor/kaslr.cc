// Load-address randomisation of the boot-protocol roads: memory options of
// the command line, the ranges the kernel proper must not overwrite, one
// random 2 MiB slot from the firmware's memory map and a random virtual
// offset. Long mode, once, before decompression; state in the BSS.
#include "decompressor/kaslr.h"

#include <boot/boot_params.h>
#include <boot/hw.h>

#include "decompressor/acpi.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/entropy.h"
#include "decompressor/params.h"
#include "decompressor/paging_switch.h"
#include "decompressor/slots.h"
#include "decompressor/string.h"
#include "decompressor/unpack.h"
#include "efistub/fw_helpers.h"

extern "C" {
char *tmp_cmdline;
u32 kaslr_memmap_count;
u8 kaslr_memmap_overflow;
u8 kaslr_1g_hugepage_mode;
}

namespace {
constexpr u64 kCeiling4 = 1ull << 46, kCeiling5 = 1ull << 52;
constexpr u64 kCmdlineMax = 0x7ff;
constexpr u64 kBootParamsSize = 4096;

// EFI memory descriptor (UEFI 2.x, "EFI_MEMORY_DESCRIPTOR"), read by offset.
constexpr u64 EFI_MD_TYPE = 0, EFI_MD_PHYS = 8, EFI_MD_PAGES = 24, EFI_MD_ATTRIBUTE = 32;
constexpr u32 EFI_CONVENTIONAL_MEMORY = 7, EFI_UNACCEPTED_MEMORY = 15;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000, EFI_MEMORY_SP = 0x40000;

// One memmap= list. With `record` clear (items the option parse never
// reached) a region is only noticed. A region that cannot be recorded turns
// the physical choice off: the kernel proper must not land on it.
void parse_memmap(char *list, bool record) {
  for (char *item = list; item && *item;) {
    char *comma = boot_strchr(item, ',');
    if (comma) *comma = 0;
    char *next = comma ? comma + 1 : nullptr;

    if (kaslr_memmap_count >= KASLR_MEMMAP_SLOTS) {
      kaslr_memmap_overflow = 1;
      return;
    }
    if (!boot_strncmp(item, "exactmap", 8)) return;
    const char *end;
    u64 size = parse_size_suffix(item, &end);
    if (end == item) return;
    char kind = *end;
    u64 start = 0;
    if (kind == '#' || kind == '$' || kind == '!') start = parse_size_suffix(end + 1, nullptr);
    if (start) {
      if (!record) {
        kaslr_memmap_overflow = 1;
        return;
      }
      kaslr_avoid_ranges[AVOID_MEMMAP_FIRST + kaslr_memmap_count++] = {start, size};
    } else if (kind != '@' && size && size < kaslr_phys_ceiling) {
      kaslr_phys_ceiling = size;
    }
    item = next;
  }
}

// After mem=0 the parse stops; a memmap= region further on is noticed, so
// that it still keeps the physical choice off.
void notice_unparsed_regions(char *p) {
  while (*p) {
    char *param, *value;
    p = cmdline_split_next(p, &param, &value);
    if (!value && !boot_strcmp(param, "--")) return;
    if (value && !boot_strcmp(param, "memmap")) parse_memmap(value, false);
  }
}

void parse_memory_options(u64 cmdline) {
  size_t n = boot_strnlen(phys_ptr<const char>(cmdline), kCmdlineMax);
  tmp_cmdline = static_cast<char *>(boot_heap_alloc((int)n + 1));
  if (!tmp_cmdline) boot_fatal("Failed to allocate space for tmp_cmdline");
  boot_memcpy(tmp_cmdline, phys_ptr<const char>(cmdline), n);
  tmp_cmdline[n] = 0;

  char *p = cmdline_skip_blanks(tmp_cmdline);
  while (*p) {
    char *param, *value;
    p = cmdline_split_next(p, &param, &value);
    if (!value) {
      if (!boot_strcmp(param, "--")) break;
      continue;  // keywords without a value are ignored
    }
    if (!boot_strcmp(param, "memmap")) {
      parse_memmap(value, true);
    } else if (!boot_strcmp(param, "hugepagesz")) {
      if (parse_size_suffix(value, nullptr) == HUGE_PAGE_1G) {
        if (kaslr_1g_hugepage_mode) boot_warning("Repeatedly set hugeTLB page size of 1G!\n");
        kaslr_1g_hugepage_mode = 1;
      } else {
        kaslr_1g_hugepage_mode = 0;
      }
    } else if (!boot_strcmp(param, "hugepages")) {
      if (kaslr_1g_hugepage_mode) kaslr_1g_pages_reserved = boot_strtoull(value, nullptr, 0);
    } else if (!boot_strcmp(param, "mem")) {
      if (!boot_strcmp(value, "nopentium")) continue;
      u64 s = parse_size_suffix(value, nullptr);
      if (!s) {
        notice_unparsed_regions(p);
        break;
      }
      if (s < kaslr_phys_ceiling) kaslr_phys_ceiling = s;
    }
  }
  boot_heap_release(tmp_cmdline);
}

bool efi_boot(const boot_params *bp) {
  u32 sig = bp->efi_info.efi_loader_signature;
  return sig == EFI_LOADER_SIGNATURE_32 || sig == EFI_LOADER_SIGNATURE_64;
}

void walk_efi_map(const boot_params *bp, u64 minimum, u64 image_size) {
  u64 map = bp_efi_memmap(bp);
  u32 stride = bp->efi_info.efi_memdesc_size;
  // A descriptor size of 0 cannot be walked: such a map holds nothing.
  u32 count = stride ? bp->efi_info.efi_memmap_size / stride : 0;
  bool mirror = false;
  for (u32 i = 0; i < count; i++)
    if (phys_read<u64>(map + (u64)i * stride + EFI_MD_ATTRIBUTE) & EFI_MEMORY_MORE_RELIABLE) mirror = true;
  for (u32 i = 0; i < count; i++) {
    u64 md = map + (u64)i * stride;
    u32 type = phys_read<u32>(md + EFI_MD_TYPE);
    u64 attribute = phys_read<u64>(md + EFI_MD_ATTRIBUTE);
    if (type != EFI_CONVENTIONAL_MEMORY && type != EFI_UNACCEPTED_MEMORY) continue;
    if ((attribute & EFI_MEMORY_SP) && honour_soft_reserved()) continue;
    if (mirror && !(attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    addr_range region = {phys_read<u64>(md + EFI_MD_PHYS), phys_read<u64>(md + EFI_MD_PAGES) * 4096};
    if (kaslr_clip_immovable(region, minimum, image_size)) return;
  }
}

void walk_e820(const boot_params *bp, u64 minimum, u64 image_size) {
  for (unsigned i = 0; i < bp_e820_entry_count(bp); i++) {
    const boot_e820_entry &e = bp->e820_table[i];
    if (e.type != E820_TYPE_RAM) continue;
    if (kaslr_clip_immovable({e.addr, e.size}, minimum, image_size)) return;
  }
}

// The chosen physical address, or 0 when no slot exists.
u64 draw_physical(u64 minimum, u64 image_size) {
  const boot_params *bp = active_boot_params;
  if (efi_boot(bp)) walk_efi_map(bp, minimum, image_size);
  else walk_e820(bp, minimum, image_size);
  if (!kaslr_total_slots) return 0;
  u64 i = boot_random_value("Physical") % kaslr_total_slots;
  for (u32 r = 0; r < kaslr_run_count; r++) {
    if (i < kaslr_slot_runs[r].count) return kaslr_slot_runs[r].base + i * SLOT_ALIGN;
    i -= kaslr_slot_runs[r].count;
  }
  return 0;
}
}  // namespace

extern "C" void kaslr_choose_addresses(u64 input, u64 input_size, u64 *output, u64 output_size, u64 *virt_addr) {
  if (cmdline_lookup_flag("nokaslr")) {
    boot_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_params *bp = active_boot_params;
  bp->hdr.loadflags |= LOADFLAG_RANDOMISED;
  kaslr_phys_ceiling = five_level_paging ? kCeiling5 : kCeiling4;

  kaslr_avoid_ranges[AVOID_DECOMPRESS] = {input, *output + bp->hdr.init_size - input};
  kaslr_avoid_ranges[AVOID_INITRD] = {bp_ramdisk_image(bp), bp_ramdisk_size(bp)};
  u64 cmdline = boot_cmdline_address();
  if (cmdline) kaslr_avoid_ranges[AVOID_CMDLINE] = {cmdline, boot_strnlen(phys_ptr<const char>(cmdline), kCmdlineMax) + 1};
  kaslr_avoid_ranges[AVOID_BOOTPARAMS] = {hw_virt_to_phys(bp), kBootParamsSize};

  if (cmdline) parse_memory_options(cmdline);
  immovable_count = srat_collect_immovable();

  u64 minimum = *output < KASLR_LOWEST_MINIMUM ? *output : KASLR_LOWEST_MINIMUM;
  minimum = (minimum + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);

  bool chosen_ok = false;
  if (kaslr_phys_ceiling >= minimum + output_size && !kaslr_memmap_overflow) {
    u64 chosen = draw_physical(minimum, output_size);
    if (chosen < minimum || chosen + output_size > kaslr_phys_ceiling) {
      boot_warning("Invalid physical address chosen!\n");
    } else if (chosen) {
      *output = chosen;
      chosen_ok = true;
    }
  }
  if (!chosen_ok) boot_warning("Physical KASLR disabled: no suitable memory region!");

  u64 slots = (KASLR_VIRT_RANGE - output_size) / SLOT_ALIGN + 1;
  *virt_addr = boot_random_value("Virtual") % slots * SLOT_ALIGN + kernel_load_base;
}
