// The ELF64 records the payload's kernel proper is read through. Fixed-width
// fields only: shared by the image, the test loader and the host tools.
#pragma once

#include <boot/types.h>

struct elf64_hdr {
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};

struct elf64_phdr {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
};

inline constexpr u32 PT_LOAD = 1;

static_assert(sizeof(elf64_hdr) == 64);
static_assert(sizeof(elf64_phdr) == 56);
static_assert(offsetof(elf64_hdr, e_phoff) == 32);
static_assert(offsetof(elf64_hdr, e_phnum) == 56);
static_assert(offsetof(elf64_phdr, p_paddr) == 24);
static_assert(offsetof(elf64_phdr, p_align) == 48);
