// What the test loader writes into boot_params and how it reads the files it
// is given (a boot image, or an ELF64 kernel proper entered directly).
// Portable: no hardware access; addresses are plain numbers.
#pragma once

#include <boot/boot_params.h>
#include <boot/types.h>

#include "options.h"

struct MemRegion {
  u64 addr;
  u64 size;
  u32 type;
};

// Where the parts of a boot image file are, from its setup header.
struct ImageLayout {
  u32 setup_size;       // bytes in front of the protected-mode part
  u32 pm_size;          // syssize * 16: bytes of the protected-mode part
  u32 header_len;       // bytes of setup_header copied, as the header's jump gives
  u16 version;
  u16 xloadflags;
  u32 cmdline_size;     // longest command line the image takes, NUL excluded
  u32 initrd_addr_max;
};

// Checks the file against the options; nullptr when it can be booted as
// asked, else the reason.
[[nodiscard]] const char *inspect_boot_image(const u8 *file, u64 len, const LoaderOptions &o,
                                             ImageLayout *out);

// Copies the image's setup header into bp (the length its jump gives) and
// writes the fields a boot loader owns.
void bp_take_image_header(boot_params *bp, const u8 *file, const ImageLayout &l, u64 load_address);

// The header fields a kernel proper looks at when there is no image header.
void bp_default_header(boot_params *bp, u64 span);

// E820 table from the firmware's regions. Entries past the 128 of the block
// go to *ext (up to ext_capacity of them) as a type-1 node with next = 0.
// Returns the number of entries placed in *ext, or -1 when they do not fit.
[[nodiscard]] int bp_fill_e820(boot_params *bp, const MemRegion *regions, u32 count,
                               setup_data *ext, u32 ext_capacity);

void bp_set_cmdline(boot_params *bp, u64 addr);
void bp_set_ramdisk(boot_params *bp, u64 addr, u64 size);

// Sets sentinel and fills every byte that cleaning must wipe with garbage.
void bp_scribble_wiped_ranges(boot_params *bp);

// Builds a chain of `count` harmless setup_data nodes (types the system
// skips, one of them indirect) in buf, which will live at physical address
// phys; the last node's next is `tail`. Returns the bytes used, 0 when cap is
// too small.
[[nodiscard]] u32 build_setup_chain(u8 *buf, u32 cap, u64 phys, u32 count, u64 tail);
inline constexpr u32 SETUP_CHAIN_BYTES_MAX = 4096;

// ELF64 kernel proper: LOAD segments copied to p_paddr, entered at e_entry.
struct ElfSegment {
  u64 offset;
  u64 paddr;
  u64 filesz;
  u64 memsz;
};
inline constexpr u32 ELF_SEGMENTS_MAX = 16;
struct ElfPlan {
  u64 entry;
  u64 low;    // lowest p_paddr
  u64 high;   // highest p_paddr + p_memsz
  u32 count;
  ElfSegment seg[ELF_SEGMENTS_MAX];
};

[[nodiscard]] bool is_elf_file(const u8 *file, u64 len);
[[nodiscard]] const char *inspect_elf_kernel(const u8 *file, u64 len, ElfPlan *out);
