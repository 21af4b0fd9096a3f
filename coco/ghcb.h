// GHCB protocol of the SEV-ES/SEV-SNP guest: MSR-protocol exchanges, the boot
// GHCB page with its shared/private life, full GHCB exits and guest
// termination. Long mode (the MSR helpers in any mode), identity-mapped,
// interrupts off.
#pragma once

#include <boot/types.h>
#include <boot/coco/ghcb.h>

#include "coco/insn/insn.h"

struct pt_regs;

// Termination reasons: (reason set, reason code). Set 0 holds the codes of
// the GHCB specification, set 1 the guest's own.
enum : u32 {
  REASON_SET_GENERAL = 0,
  REASON_SET_GUEST = 1,
};
enum : u32 {
  // set 0
  REASON_GENERAL_REQUEST = 0,
  REASON_PROTOCOL_RANGE = 1,
  REASON_SNP_FEATURES = 2,
  // set 1
  REASON_GHCB_REGISTRATION = 0,
  REASON_PAGE_STATE_CHANGE = 1,
  REASON_PAGE_VALIDATION = 2,
  REASON_BELOW_VMPL0 = 3,
  REASON_BAD_CPUID_PAGE = 4,
  REASON_HYPERVISOR_CPUID = 5,
  REASON_BAD_SECRETS_PAGE = 6,
  REASON_SVSM_MISSING = 7,
  REASON_SVSM_VMPL_ZERO = 8,
  REASON_SVSM_AREA_ALIGNMENT = 9,
};

enum es_result : u32 {
  ES_OK = 0,
  ES_UNSUPPORTED = 1,
  ES_VMM_ERROR = 2,
  ES_DECODE_FAILED = 3,
  ES_EXCEPTION = 4,
  ES_RETRY = 5,
};

// An exception the hypervisor asked the guest to take.
struct es_fault_info {
  u64 vector;
  u64 error_code;
  u64 cr2;
};

// The #VC emulation context: the interrupted frame and the decoded instruction.
struct es_em_ctxt {
  pt_regs *regs;
  struct insn insn;
  es_fault_info fi;
};

// Whether an event in AMD's event-injection format (bits 7:0 vector, 10:8
// type, 11 error code valid, 31 valid, 63:32 error code) is an exception the
// guest accepts from the hypervisor: a valid #GP or #UD of type exception.
constexpr bool ghcb_event_is_exception(u64 event) {
  u32 vector = event & 0xff, type = event >> 8 & 7;
  return (event & 0x80000000u) && (vector == 13 || vector == 6) && type == 3;
}

// The termination request word: (set << 12) | (code << 16) | 0x100.
constexpr u64 ghcb_msr_term_value(u32 reason_set, u32 reason_code) {
  return (u64)reason_set << 12 | (u64)reason_code << 16 | GHCB_MSR_TERM_REQ;
}

extern "C" {
// The boot GHCB page (BSS, 4 KiB aligned) and the page in service, null
// before prepare_boot_ghcb and after retire_boot_ghcb.
extern ghcb decompressor_ghcb;
extern ghcb *active_ghcb;

// One MSR-protocol exchange: WRMSR request, VMGEXIT, RDMSR; the response.
u64 ghcb_msr_exchange(u64 request);

// Asks the hypervisor to end the guest; halts if it resumes us.
[[noreturn]] void ghcb_msr_terminate(u32 reason_set, u32 reason_code);

// Shares, zeroes and (on SEV-SNP) registers the boot page, then publishes it
// in active_ghcb. False when its encryption bit could not be cleared.
[[nodiscard]] bool prepare_boot_ghcb();

// One full GHCB exit; the caller has cleared sw_exit_code and valid_bitmap
// and supplied its register fields. ES_OK, ES_VMM_ERROR or ES_EXCEPTION
// (then ctxt->fi holds the requested exception; ctxt may be null).
[[nodiscard]] es_result ghcb_exit_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 exit_info_1,
                                       u64 exit_info_2);

// Takes the boot page out of service: private again and unmapped.
void retire_boot_ghcb();

// Whether `address` lies on the boot GHCB page (also after retirement).
[[nodiscard]] bool on_boot_ghcb_page(u64 address);
}
