// The ELF64 records the test loader reads from a kernel proper.
#pragma once

#include <boot/types.h>

// Lays out the ELF64 file header and program header field by field, so file bytes can be copied
// straight in, with static asserts pinning their sizes at 64 and 56 bytes.
struct BOOT_PACKED Elf64Header {
  u8 ident[16];
  u16 type;
  u16 machine;
  u32 version;
  u64 entry;
  u64 phoff;
  u64 shoff;
  u32 flags;
  u16 ehsize;
  u16 phentsize;
  u16 phnum;
  u16 shentsize;
  u16 shnum;
  u16 shstrndx;
};

struct BOOT_PACKED Elf64Phdr {
  u32 type;
  u32 flags;
  u64 offset;
  u64 vaddr;
  u64 paddr;
  u64 filesz;
  u64 memsz;
  u64 align;
};

inline constexpr u16 ELF_TYPE_EXEC = 2;
inline constexpr u16 ELF_MACHINE_X86_64 = 62;
inline constexpr u32 ELF_PT_LOAD = 1;

static_assert(sizeof(Elf64Header) == 64);
static_assert(sizeof(Elf64Phdr) == 56);
