// GHCB protocol: MSR-protocol exchanges, termination, the boot GHCB page's
// life (private -> shared -> private and unmapped) and full GHCB exits. Long
// mode, identity-mapped, interrupts off.
#include "coco/ghcb.h"

#include <boot/hw.h>

#include "coco/sev_hw.h"
#include "coco/sev_setup.h"
#include "coco/insn/insn_attr.h"
#include "decompressor/console.h"
#include "decompressor/cpufeature.h"
#include "decompressor/identmap.h"

extern "C" {
// Shared with the hypervisor only between prepare_boot_ghcb and
// retire_boot_ghcb; an ordinary image page before and after.
__attribute__((aligned(4096))) ghcb decompressor_ghcb;
ghcb *active_ghcb;

u64 ghcb_msr_exchange(u64 request) {
  hw_wrmsr(MSR_GHCB, request);
  sev_vmgexit();
  return hw_rdmsr(MSR_GHCB);
}

void ghcb_msr_terminate(u32 reason_set, u32 reason_code) {
  hw_wrmsr(MSR_GHCB, ghcb_msr_term_value(reason_set, reason_code));
  sev_vmgexit();
  hw_halt_forever();
}

static u64 boot_ghcb_address() { return reinterpret_cast<u64>(&decompressor_ghcb); }

bool prepare_boot_ghcb() {
  if (page_make_unencrypted(boot_ghcb_address())) return false;
  // Zeroed only now, so that the hypervisor reads zeros and not ciphertext.
  auto *bytes = reinterpret_cast<volatile u8 *>(&decompressor_ghcb);
  for (u32 i = 0; i < sizeof(ghcb); i++) bytes[i] = 0;
  // The decoder's first use follows right after this, in the #VC handler.
  fill_insn_table_ptrs();
  active_ghcb = &decompressor_ghcb;

  if (cached_sev_status_msr & SEV_STATUS_SNP) {
    u64 gpa = hw_virt_to_phys(&decompressor_ghcb);
    u64 resp = ghcb_msr_exchange(gpa | GHCB_MSR_REG_GPA_REQ);
    if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_REG_GPA_RESP || resp >> 12 != gpa >> 12)
      ghcb_msr_terminate(REASON_SET_GUEST, REASON_GHCB_REGISTRATION);
  }
  return true;
}

es_result ghcb_exit_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
  g->ghcb_usage = 0;
  g->protocol_version = negotiated_ghcb_version;
  GHCB_SET(g, sw_exit_code, exit_code);
  GHCB_SET(g, sw_exit_info_1, exit_info_1);
  GHCB_SET(g, sw_exit_info_2, exit_info_2);
  hw_wrmsr(MSR_GHCB, hw_virt_to_phys(g));
  sev_vmgexit();

  u32 result = (u32)g->save.sw_exit_info_1;
  if (result == 0) return ES_OK;
  if (result != 1) return ES_VMM_ERROR;
  u64 event = g->save.sw_exit_info_2;
  if (!ghcb_event_is_exception(event)) return ES_VMM_ERROR;
  if (ctxt) {
    ctxt->fi.vector = event & 0xff;
    if (event & 0x800) ctxt->fi.error_code = event >> 32;
  }
  return ES_EXCEPTION;
}

void retire_boot_ghcb() {
  if (!active_ghcb) return;
  if (!cpu_feature_present(CPU_FEATURE_RDRAND))
    boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");
  // From here every user takes the MSR protocol, also the validation that
  // turning the page private may need.
  active_ghcb = nullptr;
  if (page_make_encrypted(boot_ghcb_address())) boot_fatal("Can't map GHCB page encrypted");
  if (page_make_absent(boot_ghcb_address())) boot_fatal("Can't unmap GHCB page");
}

bool on_boot_ghcb_page(u64 address) { return (address & ~0xfffull) == boot_ghcb_address(); }
}
