// CPUID for SEV-ES/SEV-SNP guests: the private mirror of the SNP CPUID page
// with its lookup and fix-ups, and CPUID through the hypervisor (GHCB page or
// MSR protocol). Any 64-bit stage of the image; never issues CPUID itself.
#pragma once

#include <boot/types.h>
#include <boot/coco/ghcb.h>
#include <boot/coco/snp_cpuid.h>

struct es_em_ctxt;

// Request (fn, subfn) and result (eax..edx) of every CPUID routine here.
struct cpuid_leaf {
  u32 fn;
  u32 subfn;
  u32 eax, ebx, ecx, edx;
};

// Results besides 0.
inline constexpr int CPUID_EINVAL = -22;
inline constexpr int CPUID_EIO = -5;
inline constexpr int CPUID_ENOTABLE = -95;

extern "C" {
// Initialised data: installed before the image moves, kept across the BSS clear.
extern snp_cpuid_table snp_cpuid_mirror;
extern u32 table_max_basic_leaf;
extern u32 table_max_hypervisor_leaf;
extern u32 table_max_extended_leaf;

// Copies the 3088-byte table at `table` into the mirror and derives the maxima.
void snp_cpuid_install(const snp_cpuid_table *table);

// Whether the leaf's subleaf (ECX) selects among its values.
[[nodiscard]] bool cpuid_leaf_has_subleaves(u32 fn);

// 0, CPUID_EINVAL or CPUID_ENOTABLE. ghcb/ctxt may be null (MSR protocol for the fix-ups).
[[nodiscard]] int cpuid_from_table(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf);
// Fills the four registers from the hypervisor or terminates (1, 5).
void cpuid_from_hypervisor(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf);
// 0, CPUID_EINVAL (subleaf not expressible) or CPUID_EIO (wrong response).
[[nodiscard]] int cpuid_via_msr_protocol(cpuid_leaf *leaf);

// XCR0 when CR4.OSXSAVE is set, else 1 (x87 only).
[[nodiscard]] u64 sev_current_xcr0();
}
