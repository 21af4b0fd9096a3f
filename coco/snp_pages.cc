// SEV-SNP page validation and page-state changes: PVALIDATE at VMPL 0, the
// SVSM's PVALIDATE call below it (through the GHCB page or the MSR
// protocol), and acceptance of ranges. Identity-mapped 4 KiB pages.
#include "coco/snp_pages.h"

#include <boot/hw.h>
#include <boot/coco/sev_defs.h>
#include <boot/coco/svsm.h>

#include "coco/ghcb.h"
#include "coco/sev_hw.h"
#include "coco/sev_setup.h"
#include "decompressor/cpufeature.h"
#include "decompressor/fatal_fmt.h"

namespace {
constexpr u64 SNP_PAGE_STATE_PRIVATE = 1;
constexpr u64 SNP_PAGE_STATE_SHARED = 2;

void page_state_change(u64 address, u64 operation) {
  u64 kept = hw_rdmsr(MSR_GHCB);
  u64 resp = ghcb_msr_exchange((address & 0x000ffffffffff000ull) | operation << 52 | GHCB_MSR_PSC_REQ);
  if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESP || resp >> 32)
    ghcb_msr_terminate(REASON_SET_GUEST, REASON_PAGE_STATE_CHANGE);
  hw_wrmsr(MSR_GHCB, kept);
}

[[noreturn]] void validation_failed() { ghcb_msr_terminate(REASON_SET_GUEST, REASON_PAGE_VALIDATION); }

// RAX of one SVSM call; the calling area already holds the request.
u64 svsm_call_once() {
  svsm_ca *ca = svsm_calling_area;
  u64 request = svsm_calling_area_pa + offsetof(svsm_ca, svsm_buffer);
  u8 was_pending = 0;
  if (ghcb *g = active_ghcb) {
    g->save.sw_exit_code = 0;
    ghcb_clear_valid(g);
    g->protocol_version = negotiated_ghcb_version;
    g->ghcb_usage = 0;
    GHCB_SET(g, sw_exit_code, VMGEXIT_SNP_RUN_VMPL);
    GHCB_SET(g, sw_exit_info_1, 0);
    GHCB_SET(g, sw_exit_info_2, 0);
    hw_wrmsr(MSR_GHCB, hw_virt_to_phys(g));
    u64 rax = sev_svsm_vmgexit(ca, SVSM_CORE_PVALIDATE, request, 0, 0, 0, &was_pending);
    if (was_pending == 1) validation_failed();  // the SVSM never took the call
    u32 result = (u32)g->save.sw_exit_info_1;
    if (result == 1 && ghcb_event_is_exception(g->save.sw_exit_info_2))
      boot_fatal_fmt("SNP: Hypervisor requested exception\n");
    if (result != 0) validation_failed();
    return rax;
  }
  // Run VMPL 0 through the MSR protocol; the register is put back at once.
  u64 kept = hw_rdmsr(MSR_GHCB);
  hw_wrmsr(MSR_GHCB, GHCB_MSR_VMPL_REQ);  // target VMPL 0 in bits 39:32
  u64 rax = sev_svsm_vmgexit(ca, SVSM_CORE_PVALIDATE, request, 0, 0, 0, &was_pending);
  u64 resp = hw_rdmsr(MSR_GHCB);
  hw_wrmsr(MSR_GHCB, kept);
  if (was_pending == 1 || (resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_RESP || resp >> 32) validation_failed();
  return rax;
}

void svsm_pvalidate(u64 paddr, bool validate) {
  u64 flags = sev_irq_save();
  auto *call = reinterpret_cast<svsm_pvalidate_call *>(svsm_calling_area->svsm_buffer);
  call->num_entries = 1;
  call->cur_index = 0;
  call->entry[0] = svsm_pvalidate_entry_for(paddr, validate);
  for (;;) {
    u64 rax = svsm_call_once();
    if (rax == SVSM_ERR_INCOMPLETE || rax == SVSM_ERR_BUSY) continue;
    if (rax) validation_failed();
    break;
  }
  sev_irq_restore(flags);
}
}  // namespace

extern "C" {
u8 snp_detected_flag;

void set_page_validation(u64 vaddr, u64 paddr, bool validate) {
  if (guest_vmpl_level == 0) {
    bool already = false;
    // CF set: the page already was in the requested state, a failure here.
    if (sev_pvalidate(vaddr, validate, &already) || already) validation_failed();
  } else {
    svsm_pvalidate(paddr, validate);
  }
  if (validate && !cpu_feature_present(CPU_FEATURE_8000001F_EBX31)) {
    auto *page = reinterpret_cast<volatile const u8 *>(vaddr);
    (void)page[0];
    (void)page[0xfff];
  }
}

void make_page_private(u64 address) {
  if (!(cached_sev_status_msr & SEV_STATUS_SNP)) return;
  page_state_change(address, SNP_PAGE_STATE_PRIVATE);
  set_page_validation(address, address, true);
}

void make_page_shared(u64 address) {
  if (!(cached_sev_status_msr & SEV_STATUS_SNP)) return;
  set_page_validation(address, address, false);
  page_state_change(address, SNP_PAGE_STATE_SHARED);
}

bool snp_guest_detected() {
  if (snp_detected_flag) return true;
  if (!(query_sev_status() & SEV_STATUS_SNP)) return false;
  snp_detected_flag = 1;
  if (guest_vmpl_level) return true;
  if (!(hw_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SEV_EAX_SVSM_CAA_MSR)) return true;
  u64 caa = hw_rdmsr(MSR_SVSM_CAA);
  svsm_calling_area_pa = caa;
  svsm_calling_area = phys_ptr<svsm_ca>(caa);
  guest_vmpl_level = 0xff;  // an SVSM is there; the guest's own VMPL is not given
  return true;
}

void accept_range_snp(u64 start, u64 end) {
  for (u64 p = start; p < end; p += 4096) {
    page_state_change(p, SNP_PAGE_STATE_PRIVATE);
    set_page_validation(p, p, true);
  }
}
}
