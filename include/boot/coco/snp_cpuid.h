// The SEV-SNP CPUID page: the firmware-vetted CPUID values an SNP guest
// answers CPUID from. Layout from AMD's SEV-SNP firmware ABI (CPUID page);
// any environment.
#pragma once

#include <boot/types.h>

#include <stddef.h>

inline constexpr u32 SNP_CPUID_COUNT_MAX = 64;

struct BOOT_PACKED snp_cpuid_fn {
  u32 eax_in;   // leaf
  u32 ecx_in;   // subleaf
  u64 xcr0_in;  // XCR0 the values were computed for
  u64 xss_in;   // IA32_XSS the values were computed for
  u32 eax, ebx, ecx, edx;
  u64 __reserved;
};

struct BOOT_PACKED snp_cpuid_table {
  u32 count;  // valid entries, 1 to 64; 0 = no table
  u32 __reserved1;
  u64 __reserved2;
  snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};

static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(offsetof(snp_cpuid_fn, ecx_in) == 4);
static_assert(offsetof(snp_cpuid_fn, xcr0_in) == 8);
static_assert(offsetof(snp_cpuid_fn, xss_in) == 16);
static_assert(offsetof(snp_cpuid_fn, eax) == 24);
static_assert(offsetof(snp_cpuid_fn, ebx) == 28);
static_assert(offsetof(snp_cpuid_fn, ecx) == 32);
static_assert(offsetof(snp_cpuid_fn, edx) == 36);
static_assert(offsetof(snp_cpuid_fn, __reserved) == 40);
static_assert(offsetof(snp_cpuid_table, __reserved1) == 4);
static_assert(offsetof(snp_cpuid_table, __reserved2) == 8);
static_assert(offsetof(snp_cpuid_table, fn) == 16);
static_assert(sizeof(snp_cpuid_table) == 3088);
