// The multiboot (version 1) records the test loader is started with.
#pragma once

#include <boot/types.h>

inline constexpr u32 MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;
inline constexpr u32 MBI_FLAG_MEM = 1u << 0;
inline constexpr u32 MBI_FLAG_CMDLINE = 1u << 2;
inline constexpr u32 MBI_FLAG_MODS = 1u << 3;
inline constexpr u32 MBI_FLAG_MMAP = 1u << 6;

struct BOOT_PACKED MultibootInfo {
  u32 flags;
  u32 mem_lower;     // KiB below 1 MiB
  u32 mem_upper;     // KiB above 1 MiB
  u32 boot_device;
  u32 cmdline;
  u32 mods_count;
  u32 mods_addr;
  u32 syms[4];
  u32 mmap_length;
  u32 mmap_addr;
};

struct BOOT_PACKED MultibootModule {
  u32 mod_start;
  u32 mod_end;
  u32 string;
  u32 reserved;
};

// `size` counts the bytes after itself; entries follow each other by it.
struct BOOT_PACKED MultibootMmapEntry {
  u32 size;
  u64 addr;
  u64 len;
  u32 type;
};

static_assert(sizeof(MultibootInfo) == 52);
static_assert(sizeof(MultibootModule) == 16);
static_assert(sizeof(MultibootMmapEntry) == 24);
