// The x86 boot protocol's boot parameter block and the records it embeds or
// points to. Shared by the setup code, the decompressor, the EFI stub and the
// test tools; every offset is fixed by the protocol and checked below.
#pragma once

#include <boot/types.h>

// Packing matters here: capabilities sits at 0x36, which is not a multiple of four, and natural
// alignment would push it and the field after it out of place.
struct BOOT_PACKED screen_info {
  u8 orig_x;
  u8 orig_y;
  u16 ext_mem_k;
  u16 orig_video_page;
  u8 orig_video_mode;
  u8 orig_video_cols;
  u8 flags;
  u8 unused2;
  u16 orig_video_ega_bx;
  u16 unused3;
  u8 orig_video_lines;
  u8 orig_video_isVGA;
  u16 orig_video_points;
  u16 lfb_width;
  u16 lfb_height;
  u16 lfb_depth;
  u32 lfb_base;
  u32 lfb_size;
  u16 cl_magic;
  u16 cl_offset;
  u16 lfb_linelength;
  u8 red_size;
  u8 red_pos;
  u8 green_size;
  u8 green_pos;
  u8 blue_size;
  u8 blue_pos;
  u8 rsvd_size;
  u8 rsvd_pos;
  u16 vesapm_seg;
  u16 vesapm_off;
  u16 pages;
  u16 vesa_attributes;
  u32 capabilities;
  // Upper 32 bits of the framebuffer address whose lower half is lfb_base.
  u32 ext_lfb_base;
  u8 _reserved[2];
};

struct BOOT_PACKED apm_bios_info {
  u16 version;
  u16 cseg;
  u32 offset;
  u16 cseg_16;
  u16 dseg;
  u16 flags;
  u16 cseg_len;
  u16 cseg_16_len;
  u16 dseg_len;
};

struct BOOT_PACKED ist_info {
  u32 signature;
  u32 command;
  u32 event;
  u32 perf_level;
};

struct BOOT_PACKED sys_desc_table {
  u16 length;
  u8 table[14];
};

struct BOOT_PACKED olpc_ofw_header {
  u32 ofw_magic;
  u32 ofw_version;
  u32 cif_handler;
  u32 irq_desc_table;
};

// Sized for one 128-byte EDID base block, kept as raw bytes.
struct BOOT_PACKED edid_info {
  u8 dummy[128];
};

// The upper address halves stand at the end, apart from their lower halves. Read both through
// bp_efi_systab and bp_efi_memmap, since the low field alone loses addresses above 4 GiB.
struct BOOT_PACKED efi_info {
  u32 efi_loader_signature;
  u32 efi_systab;
  u32 efi_memdesc_size;
  u32 efi_memdesc_version;
  u32 efi_memmap;
  u32 efi_memmap_size;
  u32 efi_systab_hi;
  u32 efi_memmap_hi;
};

// Starts at the odd offset 0x1f1 both in the image file and in boot_params, so a loader can copy
// it across unchanged. New fields go at the end only, because loaders find the existing ones by
// fixed offset.
struct BOOT_PACKED setup_header {
  u8 setup_sects;
  u16 root_flags;
  // Counted in units of 16 bytes, not in bytes.
  u32 syssize;
  u16 ram_size;
  u16 vid_mode;
  u16 root_dev;
  u16 boot_flag;
  u16 jump;
  u32 header;
  u16 version;
  u32 realmode_swtch;
  u16 start_sys_seg;
  u16 kernel_version;
  u8 type_of_loader;
  u8 loadflags;
  u16 setup_move_size;
  u32 code32_start;
  u32 ramdisk_image;
  u32 ramdisk_size;
  u32 bootsect_kludge;
  u16 heap_end_ptr;
  u8 ext_loader_ver;
  u8 ext_loader_type;
  u32 cmd_line_ptr;
  u32 initrd_addr_max;
  u32 kernel_alignment;
  u8 relocatable_kernel;
  u8 min_alignment;
  u16 xloadflags;
  u32 cmdline_size;
  u32 hardware_subarch;
  u64 hardware_subarch_data;
  // Relative to the start of the protected-mode part, so it has to be added to that part's load
  // address.
  u32 payload_offset;
  u32 payload_length;
  u64 setup_data;
  u64 pref_address;
  u32 init_size;
  u32 handover_offset;
  u32 kernel_info_offset;
};

// Packing keeps an entry at 20 bytes. Natural alignment of the u64 fields would round it up to 24
// and shift every entry of the table after the first.
struct BOOT_PACKED boot_e820_entry {
  u64 addr;
  u64 size;
  u32 type;
};

// The values are not contiguous. Entries store the type as a plain u32, so a map can also carry
// numbers that are not listed here, and code switching on it needs a default.
enum e820_type : u32 {
  E820_TYPE_RAM = 1,
  E820_TYPE_RESERVED = 2,
  E820_TYPE_ACPI = 3,
  E820_TYPE_NVS = 4,
  E820_TYPE_UNUSABLE = 5,
  E820_TYPE_PMEM = 7,
  E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

// Copied in the layout the BIOS uses, which is why the 32-bit dpte_ptr lies at the unaligned
// offset 26.
struct BOOT_PACKED edd_device_params {
  u16 length;
  u16 info_flags;
  u32 num_default_cylinders;
  u32 num_default_heads;
  u32 sectors_per_track;
  u64 number_of_sectors;
  u16 bytes_per_sector;
  u32 dpte_ptr;
  u16 key;
  u8 device_path_info_length;
  u8 reserved2;
  u16 reserved3;
  u8 host_bus_type[4];
  u8 interface_type[8];
  u8 interface_path[8];
  u8 device_path[16];
  u8 reserved4;
  u8 checksum;
};

struct BOOT_PACKED edd_info {
  u8 device;
  u8 version;
  u16 interface_support;
  u16 legacy_max_cylinder;
  u8 legacy_max_head;
  u8 legacy_sectors_per_track;
  edd_device_params params;
};

// The table size is part of the layout: 0x2d0 + 128 * 20 = 0xcd0, and 48 bytes of padding lead to
// eddbuf at 0xd00. The u8 count beside it can hold up to 255, so loops take their limit from
// bp_e820_entry_count.
inline constexpr unsigned E820_MAX_ENTRIES_BOOT_PARAMS = 128;
inline constexpr unsigned EDD_RECORDS_MAX = 6;
inline constexpr unsigned EDD_MBR_SIGS_MAX = 16;

// Exactly one 4 KiB page. Members named like their type need the struct keyword, because the
// member name hides the type name inside this scope. The padding arrays hold the fixed offsets, so
// a new field must take its bytes from one of them.
struct BOOT_PACKED boot_params {
  struct screen_info screen_info;
  struct apm_bios_info apm_bios_info;
  u8 _pad2[4];
  u64 tboot_addr;
  struct ist_info ist_info;
  u64 acpi_rsdp_addr;
  u8 _pad3[8];
  u8 hd0_info[16];
  u8 hd1_info[16];
  struct sys_desc_table sys_desc_table;
  struct olpc_ofw_header olpc_ofw_header;
  // The upper halves of the ramdisk address, ramdisk size and command line pointer. Their lower
  // halves are in hdr, which had no room to widen them in place.
  u32 ext_ramdisk_image;
  u32 ext_ramdisk_size;
  u32 ext_cmd_line_ptr;
  u8 _pad4[112];
  u32 cc_blob_address;
  struct edid_info edid_info;
  struct efi_info efi_info;
  u32 alt_mem_k;
  u32 scratch;
  u8 e820_entries;
  u8 eddbuf_entries;
  u8 edd_mbr_sig_buf_entries;
  u8 kbd_status;
  u8 secure_boot;
  u8 _pad5[2];
  // Nonzero in the image file. A loader that clears the block and copies only the header leaves it
  // zero, while one that copies the whole sector carries the nonzero byte along, which shows that
  // the fields around the header may hold leftovers.
  u8 sentinel;
  u8 _pad6[1];
  struct setup_header hdr;
  // Fills the gap up to 0x290, now 159 - 123 = 36 bytes. It shrinks by itself when setup_header
  // grows, so the fields behind it stay put.
  u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
  u32 edd_mbr_sig_buffer[EDD_MBR_SIGS_MAX];
  boot_e820_entry e820_table[E820_MAX_ENTRIES_BOOT_PARAMS];
  u8 _pad8[48];
  edd_info eddbuf[EDD_RECORDS_MAX];
  u8 _pad9[276];
};

// setup_data list.
struct BOOT_PACKED setup_data {
  // Physical address of the next node, with 0 ending the list.
  u64 next;
  u32 type;
  // Counts the bytes of data only, without the 16-byte node header.
  u32 len;
  u8 data[];
};

// Payload of a node whose type is SD_INDIRECT. The real data lies elsewhere, at addr, and is
// described by the type and len given here.
struct BOOT_PACKED setup_indirect {
  u32 type;
  u32 reserved;
  u64 len;
  u64 addr;
};

struct BOOT_PACKED efi_setup_data {
  u64 fw_vendor;
  u64 __unused;
  u64 tables;
  u64 smbios;
  u64 reserved[8];
};

// The first three fields repeat the setup_data header, so a list node of type SD_PCI_ROM can be
// viewed directly as this struct. The ROM image follows the 64 fixed bytes.
struct BOOT_PACKED pci_setup_rom {
  u64 next;
  u32 type;
  u32 len;
  u16 vendor;
  u16 devid;
  u8 reserved[4];
  u64 pcilen;
  u64 segment;
  u64 bus;
  u64 device;
  u64 function;
  u8 romdata[];
};

enum setup_data_type : u32 {
  SD_E820_EXTENSION = 1,
  SD_PCI_ROM = 3,
  SD_EFI = 4,
  SD_APPLE_PROPERTIES = 5,
  SD_CC_BLOB = 7,
  // Also serves as a flag: inside setup_indirect it is combined with the type of the data pointed
  // to, which is why SETUP_TYPE_MAX has the top bit set.
  SD_INDIRECT = 0x80000000,
};

// Highest setup_data type understood, indirect flag included.
inline constexpr u32 SETUP_TYPE_MAX = 0x80000009;

// Walkers of the setup_data list stop after this many nodes, so a cyclic or
// absurdly long list from a loader cannot hang the boot.
inline constexpr unsigned SETUP_DATA_MAX_NODES = 1024;

// Valid entries of e820_table: the loader's u8 count, never more than the
// table holds.
inline unsigned bp_e820_entry_count(const boot_params *bp) {
  // A count of 5 gives 5, while 200 gives 128, so indexing below the result stays inside
  // e820_table.
  return bp->e820_entries < E820_MAX_ENTRIES_BOOT_PARAMS ? bp->e820_entries : E820_MAX_ENTRIES_BOOT_PARAMS;
}

// Header constants.
inline constexpr u32 SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"
// Major version in the high byte and minor in the low one, so this is 2.15.
inline constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f;
// hdr.loadflags: protected-mode part at 1 MiB, randomised placement, no early
// messages, loader-set segments, heap_end_ptr valid.
inline constexpr u8 LOADFLAG_HIGH = 1u << 0;
// This and the later loadflags bits are not set in the image built by join_image.cc, which stores
// LOADFLAG_HIGH alone. They come into play only when set at boot.
inline constexpr u8 LOADFLAG_RANDOMISED = 1u << 1;
inline constexpr u8 LOADFLAG_QUIET = 1u << 5;
inline constexpr u8 LOADFLAG_KEEP_SEGMENTS = 1u << 6;
inline constexpr u8 LOADFLAG_HEAP = 1u << 7;
// hdr.xloadflags: what the image offers, and the memory-encryption request.
inline constexpr u16 XLOADFLAG_ENTRY_64 = 1u << 0;
inline constexpr u16 XLOADFLAG_ABOVE_4G = 1u << 1;
inline constexpr u16 XLOADFLAG_HANDOVER_32 = 1u << 2;
inline constexpr u16 XLOADFLAG_HANDOVER_64 = 1u << 3;
inline constexpr u16 XLOADFLAG_EFI_RUNTIME_KEPT = 1u << 4;
inline constexpr u16 XLOADFLAG_5LEVEL = 1u << 5;
inline constexpr u16 XLOADFLAG_5LEVEL_ON = 1u << 6;
inline constexpr u16 XLOADFLAG_MEM_ENCRYPT = 1u << 7;

// Reads as text in memory order, lowest byte first: 45 4c 36 34 is "EL64". The two signatures tell
// whether the firmware is 64-bit or 32-bit.
inline constexpr u32 EFI_LOADER_SIGNATURE_64 = 0x34364c45;  // "EL64"
inline constexpr u32 EFI_LOADER_SIGNATURE_32 = 0x32334c45;  // "EL32"

// The ranges of boot_params that survive cleaning, in their stored order.
struct bootparams_keep_range {
  // A byte offset from the start of boot_params.
  u32 offset;
  u32 length;
};
inline constexpr unsigned BOOTPARAMS_KEEP_COUNT = 20;

// Two-halves addresses are always formed the same way.
inline u64 bp_cmd_line_ptr(const boot_params *bp) {
  // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. With a
  // lower half of 0x2000 and an upper half of 1 the result is 0x100002000.
  return bp->hdr.cmd_line_ptr | (u64)bp->ext_cmd_line_ptr << 32;
}
inline u64 bp_ramdisk_image(const boot_params *bp) {
  return bp->hdr.ramdisk_image | (u64)bp->ext_ramdisk_image << 32;
}
inline u64 bp_ramdisk_size(const boot_params *bp) {
  // The size is split as well, so a ramdisk of 4 GiB or more has its excess in the upper half.
  return bp->hdr.ramdisk_size | (u64)bp->ext_ramdisk_size << 32;
}
inline u64 bp_efi_systab(const boot_params *bp) {
  return bp->efi_info.efi_systab | (u64)bp->efi_info.efi_systab_hi << 32;
}
inline u64 bp_efi_memmap(const boot_params *bp) {
  return bp->efi_info.efi_memmap | (u64)bp->efi_info.efi_memmap_hi << 32;
}

// Turns a shifted field into a build error naming the member. Nested members such as hdr.jump work
// too, so header fields are checked at their offset in the whole block.
#define BP_CHECK(type, member, off) static_assert(offsetof(type, member) == (off), #type "." #member)
static_assert(sizeof(screen_info) == 64);
BP_CHECK(screen_info, orig_video_mode, 0x06);
BP_CHECK(screen_info, orig_video_lines, 0x0e);
BP_CHECK(screen_info, lfb_base, 0x18);
BP_CHECK(screen_info, lfb_linelength, 0x24);
BP_CHECK(screen_info, vesapm_seg, 0x2e);
BP_CHECK(screen_info, capabilities, 0x36);
BP_CHECK(screen_info, ext_lfb_base, 0x3a);
static_assert(sizeof(apm_bios_info) == 20);
static_assert(sizeof(ist_info) == 16);
static_assert(sizeof(sys_desc_table) == 16);
static_assert(sizeof(olpc_ofw_header) == 16);
static_assert(sizeof(efi_info) == 32);
BP_CHECK(efi_info, efi_memmap, 0x10);
BP_CHECK(efi_info, efi_memmap_hi, 0x1c);
// 0x1f1 + 123 = 0x26c, the target of the short jump that join_image.cc stores. A longer header
// needs a new jump value there.
static_assert(sizeof(setup_header) == 123);
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(sizeof(edd_device_params) == 74);
BP_CHECK(edd_device_params, dpte_ptr, 26);
BP_CHECK(edd_device_params, host_bus_type, 36);
BP_CHECK(edd_device_params, device_path, 56);
BP_CHECK(edd_device_params, checksum, 73);
static_assert(sizeof(edd_info) == 82);
BP_CHECK(edd_info, params, 8);
static_assert(sizeof(boot_params) == 4096);
BP_CHECK(boot_params, apm_bios_info, 0x040);
BP_CHECK(boot_params, tboot_addr, 0x058);
BP_CHECK(boot_params, ist_info, 0x060);
BP_CHECK(boot_params, acpi_rsdp_addr, 0x070);
BP_CHECK(boot_params, hd0_info, 0x080);
BP_CHECK(boot_params, hd1_info, 0x090);
BP_CHECK(boot_params, sys_desc_table, 0x0a0);
BP_CHECK(boot_params, olpc_ofw_header, 0x0b0);
BP_CHECK(boot_params, ext_ramdisk_image, 0x0c0);
BP_CHECK(boot_params, ext_ramdisk_size, 0x0c4);
BP_CHECK(boot_params, ext_cmd_line_ptr, 0x0c8);
BP_CHECK(boot_params, cc_blob_address, 0x13c);
BP_CHECK(boot_params, edid_info, 0x140);
BP_CHECK(boot_params, efi_info, 0x1c0);
BP_CHECK(boot_params, alt_mem_k, 0x1e0);
BP_CHECK(boot_params, scratch, 0x1e4);
BP_CHECK(boot_params, e820_entries, 0x1e8);
BP_CHECK(boot_params, eddbuf_entries, 0x1e9);
BP_CHECK(boot_params, edd_mbr_sig_buf_entries, 0x1ea);
BP_CHECK(boot_params, kbd_status, 0x1eb);
BP_CHECK(boot_params, secure_boot, 0x1ec);
BP_CHECK(boot_params, sentinel, 0x1ef);
BP_CHECK(boot_params, hdr, 0x1f1);
BP_CHECK(boot_params, hdr.vid_mode, 0x1fa);
// These two bytes end the first 512-byte sector, so jump opens the second one at 0x200.
BP_CHECK(boot_params, hdr.boot_flag, 0x1fe);
BP_CHECK(boot_params, hdr.jump, 0x200);
BP_CHECK(boot_params, hdr.header, 0x202);
BP_CHECK(boot_params, hdr.version, 0x206);
BP_CHECK(boot_params, hdr.kernel_version, 0x20e);
BP_CHECK(boot_params, hdr.type_of_loader, 0x210);
BP_CHECK(boot_params, hdr.loadflags, 0x211);
BP_CHECK(boot_params, hdr.code32_start, 0x214);
BP_CHECK(boot_params, hdr.ramdisk_image, 0x218);
BP_CHECK(boot_params, hdr.heap_end_ptr, 0x224);
BP_CHECK(boot_params, hdr.cmd_line_ptr, 0x228);
BP_CHECK(boot_params, hdr.initrd_addr_max, 0x22c);
BP_CHECK(boot_params, hdr.kernel_alignment, 0x230);
BP_CHECK(boot_params, hdr.relocatable_kernel, 0x234);
BP_CHECK(boot_params, hdr.min_alignment, 0x235);
BP_CHECK(boot_params, hdr.xloadflags, 0x236);
BP_CHECK(boot_params, hdr.cmdline_size, 0x238);
BP_CHECK(boot_params, hdr.hardware_subarch, 0x23c);
BP_CHECK(boot_params, hdr.hardware_subarch_data, 0x240);
BP_CHECK(boot_params, hdr.payload_offset, 0x248);
BP_CHECK(boot_params, hdr.payload_length, 0x24c);
BP_CHECK(boot_params, hdr.setup_data, 0x250);
BP_CHECK(boot_params, hdr.pref_address, 0x258);
BP_CHECK(boot_params, hdr.init_size, 0x260);
BP_CHECK(boot_params, hdr.handover_offset, 0x264);
BP_CHECK(boot_params, hdr.kernel_info_offset, 0x268);
BP_CHECK(boot_params, edd_mbr_sig_buffer, 0x290);
BP_CHECK(boot_params, e820_table, 0x2d0);
BP_CHECK(boot_params, eddbuf, 0xd00);
// The flexible data array adds nothing to the size, so sizeof is also the distance from a node to
// its payload.
static_assert(sizeof(setup_data) == 16);
static_assert(sizeof(setup_indirect) == 24);
static_assert(sizeof(efi_setup_data) == 96);
// Equal to sizeof(setup_data), which keeps the ROM fields exactly where the generic node has its
// payload.
BP_CHECK(pci_setup_rom, vendor, 16);
BP_CHECK(pci_setup_rom, pcilen, 24);
BP_CHECK(pci_setup_rom, function, 56);
static_assert(sizeof(pci_setup_rom) == 64);
#undef BP_CHECK
