// CPUID for SEV-ES/SEV-SNP guests: the SNP CPUID mirror with its lookup and
// fix-ups, CPUID through the GHCB page and through the MSR protocol. Any
// 64-bit stage; issues no CPUID instruction (it runs inside #VC handlers).
#include "coco/sev_cpuid.h"

#include <boot/hw.h>

#include "coco/ghcb.h"
#include "coco/sev_hw.h"

namespace {
constexpr u32 MSR_IA32_XSS = 0xda0;
constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;
// Leaves 4 to 0x24 whose subleaf selects the values (bit n = leaf n).
constexpr u64 SUBLEAF_LEAVES = 0x10e195a890ull;

u32 table_entries() {
  u32 n = snp_cpuid_mirror.count;
  return n < SNP_CPUID_COUNT_MAX ? n : SNP_CPUID_COUNT_MAX;
}

const snp_cpuid_fn *table_find(u32 fn, u32 subfn) {
  bool by_subleaf = cpuid_leaf_has_subleaves(fn);
  for (u32 i = 0; i < table_entries(); i++) {
    const snp_cpuid_fn &e = snp_cpuid_mirror.fn[i];
    if (e.eax_in != fn) continue;
    if (by_subleaf && e.ecx_in != subfn) continue;
    // Only the XSAVE entries computed for x87/SSE alone; the size for the
    // features actually enabled is recomputed.
    if (fn == 0xd && (e.ecx_in == 0 || e.ecx_in == 1) && ((e.xcr0_in & ~2ull) != 1 || e.xss_in != 0))
      continue;
    return &e;
  }
  return nullptr;
}

// XSAVE area size for leaf 0xD subleaf 0 (standard) or 1 (compacted).
int xsave_size(u32 subleaf, u32 table_eax, u32 *size_out) {
  u64 enabled = sev_current_xcr0();
  bool compacted = subleaf == 1;
  if (compacted) {
    if (!(table_eax & (1u << 1 | 1u << 3))) return CPUID_EINVAL;
    if (table_eax & (1u << 3)) enabled |= hw_rdmsr(MSR_IA32_XSS);
  }
  u32 size = 576;  // legacy area and header
  u64 taken = 0;
  for (u32 i = 0; i < table_entries(); i++) {
    const snp_cpuid_fn &e = snp_cpuid_mirror.fn[i];
    if (e.eax_in != 0xd || e.ecx_in < 2 || e.ecx_in > 63) continue;
    u64 bit = 1ull << e.ecx_in;
    if (!(enabled & bit) || (taken & bit)) continue;
    taken |= bit;
    if (compacted)
      size += e.eax;
    else if (e.ebx + e.eax > size)
      size = e.ebx + e.eax;
  }
  if ((enabled & ~3ull & ~taken) || size == 0) return CPUID_EINVAL;
  *size_out = size;
  return 0;
}

// The hypervisor's view of the same leaf (the fix-ups take a few fields).
cpuid_leaf ask_hypervisor(ghcb *g, es_em_ctxt *ctxt, u32 fn, u32 subfn) {
  cpuid_leaf hv = {fn, subfn, 0, 0, 0, 0};
  cpuid_from_hypervisor(g, ctxt, &hv);
  return hv;
}

int apply_fixups(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf) {
  u64 cr4 = hw_read_cr4();
  switch (leaf->fn) {
    case 1: {
      cpuid_leaf hv = ask_hypervisor(g, ctxt, leaf->fn, leaf->subfn);
      leaf->ebx = (leaf->ebx & 0x00ffffff) | (hv.ebx & 0xff000000);  // initial APIC ID
      leaf->edx = (leaf->edx & ~(1u << 9)) | (hv.edx & (1u << 9));    // APIC present
      if (cr4 & CR4_OSXSAVE) leaf->ecx |= 1u << 27;
      return 0;
    }
    case 7:
      leaf->ecx = (leaf->ecx & ~(1u << 4)) | ((cr4 & CR4_PKE) ? 1u << 4 : 0);
      return 0;
    case 0xb:
      leaf->edx = ask_hypervisor(g, ctxt, 0xb, 0).edx;  // x2APIC ID
      return 0;
    case 0xd:
      if (leaf->subfn > 1) return 0;
      return xsave_size(leaf->subfn, leaf->eax, &leaf->ebx);
    case 0x8000001e: {
      cpuid_leaf hv = ask_hypervisor(g, ctxt, leaf->fn, leaf->subfn);
      leaf->eax = hv.eax;  // extended APIC ID
      leaf->ebx = (leaf->ebx & ~0xffu) | (hv.ebx & 0xff);
      leaf->ecx = (leaf->ecx & ~0xffu) | (hv.ecx & 0xff);
      return 0;
    }
    default:
      return 0;
  }
}
}  // namespace

extern "C" {
__attribute__((section(".data"))) snp_cpuid_table snp_cpuid_mirror = {};
__attribute__((section(".data"))) u32 table_max_basic_leaf = 0;
__attribute__((section(".data"))) u32 table_max_hypervisor_leaf = 0;
__attribute__((section(".data"))) u32 table_max_extended_leaf = 0;

void snp_cpuid_install(const snp_cpuid_table *table) {
  __builtin_memcpy(&snp_cpuid_mirror, table, sizeof(snp_cpuid_table));
  for (u32 i = 0; i < table_entries(); i++) {
    const snp_cpuid_fn &e = snp_cpuid_mirror.fn[i];
    if (e.eax_in == 0)
      table_max_basic_leaf = e.eax;
    else if (e.eax_in == 0x40000000)
      table_max_hypervisor_leaf = e.eax;
    else if (e.eax_in == 0x80000000)
      table_max_extended_leaf = e.eax;
  }
}

bool cpuid_leaf_has_subleaves(u32 fn) {
  if (fn >= 4 && fn <= 0x24) return SUBLEAF_LEAVES >> fn & 1;
  return fn == 0x8000001d;
}

u64 sev_current_xcr0() { return (hw_read_cr4() & CR4_OSXSAVE) ? sev_xgetbv(0) : 1; }

int cpuid_from_table(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf) {
  if (!snp_cpuid_mirror.count) return CPUID_ENOTABLE;
  if (const snp_cpuid_fn *e = table_find(leaf->fn, leaf->subfn)) {
    leaf->eax = e->eax;
    leaf->ebx = e->ebx;
    leaf->ecx = e->ecx;
    leaf->edx = e->edx;
    return apply_fixups(g, ctxt, leaf);
  }
  leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
  // Leaves the table leaves out read as zeros, with the live fields filled
  // in where the leaf lies inside the range the table describes.
  if (leaf->fn <= table_max_basic_leaf || (leaf->fn == 0x8000001e && leaf->fn <= table_max_extended_leaf))
    return apply_fixups(g, ctxt, leaf);
  return 0;
}

void cpuid_from_hypervisor(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf) {
  if (!g) {
    if (cpuid_via_msr_protocol(leaf)) ghcb_msr_terminate(REASON_SET_GUEST, REASON_HYPERVISOR_CPUID);
    return;
  }
  GHCB_SET(g, rax, leaf->fn);
  GHCB_SET(g, rcx, leaf->subfn);
  GHCB_SET(g, xcr0, sev_current_xcr0());
  if (ghcb_exit_call(g, ctxt, VMEXIT_CPUID, 0, 0) != ES_OK || !GHCB_VALID(g, rax) || !GHCB_VALID(g, rbx) ||
      !GHCB_VALID(g, rcx) || !GHCB_VALID(g, rdx))
    ghcb_msr_terminate(REASON_SET_GUEST, REASON_HYPERVISOR_CPUID);
  leaf->eax = (u32)g->save.rax;
  leaf->ebx = (u32)g->save.rbx;
  leaf->ecx = (u32)g->save.rcx;
  leaf->edx = (u32)g->save.rdx;
}

int cpuid_via_msr_protocol(cpuid_leaf *leaf) {
  if (cpuid_leaf_has_subleaves(leaf->fn) && leaf->subfn != 0) return CPUID_EINVAL;
  u32 *regs[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
  for (u64 reg = 0; reg < 4; reg++) {
    u64 resp = ghcb_msr_exchange((u64)leaf->fn << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
    if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP) return CPUID_EIO;
    *regs[reg] = (u32)(resp >> 32);
  }
  return 0;
}
}
