// The SVSM calling area and the core protocol's PVALIDATE request, shared by
// an SEV-SNP guest below VMPL 0 and the SVSM above it. Layout from AMD's SVSM
// specification (calling area; core protocol, SVSM_CORE_PVALIDATE); any
// environment.
#pragma once

#include <boot/types.h>

#include <stddef.h>

struct BOOT_PACKED svsm_ca {
  u8 call_pending;   // set by the guest, cleared by the SVSM when it takes the call
  u8 mem_available;
  u8 rsvd1[6];
  u8 svsm_buffer[4096 - 8];
};

// One entry: page_size bits 1:0 (0 = 4 KiB), action bit 2 (1 validate),
// ignore_cf bit 3, pfn bits 63:12.
using svsm_pvalidate_entry = u64;
inline constexpr u64 SVSM_PVALIDATE_ACTION_VALIDATE = 1ull << 2;
inline constexpr u64 SVSM_PVALIDATE_IGNORE_CF = 1ull << 3;
inline constexpr u64 svsm_pvalidate_entry_for(u64 pa, bool validate) {
  return (pa & ~0xfffull) | (validate ? SVSM_PVALIDATE_ACTION_VALIDATE : 0);
}

struct BOOT_PACKED svsm_pvalidate_call {
  u16 num_entries;
  u16 cur_index;
  u8 rsvd1[4];
  svsm_pvalidate_entry entry[1];
};

// Core protocol, call 1 (PVALIDATE); RAX results that ask for the call again.
inline constexpr u64 SVSM_CORE_PVALIDATE = 1;
inline constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000;
inline constexpr u64 SVSM_ERR_BUSY = 0x80000007;

static_assert(offsetof(svsm_ca, call_pending) == 0);
static_assert(offsetof(svsm_ca, mem_available) == 1);
static_assert(offsetof(svsm_ca, rsvd1) == 2);
static_assert(offsetof(svsm_ca, svsm_buffer) == 8);
static_assert(sizeof(svsm_ca) == 4096);
static_assert(offsetof(svsm_pvalidate_call, num_entries) == 0);
static_assert(offsetof(svsm_pvalidate_call, cur_index) == 2);
static_assert(offsetof(svsm_pvalidate_call, rsvd1) == 4);
static_assert(offsetof(svsm_pvalidate_call, entry) == 8);
static_assert(svsm_pvalidate_entry_for(0x12345fff, true) == 0x12345004);
