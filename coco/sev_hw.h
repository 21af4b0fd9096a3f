// Seam for the SEV-specific instructions (VMGEXIT, PVALIDATE, RMPADJUST, the
// SVSM call, interrupt-flag save/restore, XGETBV). The image links the
// inline-asm versions (coco/sev_hw_native.cc); host tests link the fake
// hypervisor (tests/fakes/hypervisor/).
#pragma once

#include <boot/types.h>
#include <boot/coco/svsm.h>

extern "C" {
// VMGEXIT: hands the GHCB MSR's current content to the hypervisor.
void sev_vmgexit();
// PVALIDATE of the page at vaddr (4 KiB): EAX, and the carry flag in *cf.
u32 sev_pvalidate(u64 vaddr, bool validate, bool *cf);
// RMPADJUST of the 4 KiB page at vaddr with the given attributes: EAX.
u32 sev_rmpadjust(u64 vaddr, u64 attrs);
// One SVSM call: call_pending = 1, RAX/RCX/RDX/R8/R9 loaded, VMGEXIT, then
// call_pending exchanged atomically with 0 (its old value into *old_pending).
// Returns RAX as the SVSM left it.
u64 sev_svsm_vmgexit(svsm_ca *ca, u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9, u8 *old_pending);
// RFLAGS before, with the interrupt flag cleared now.
u64 sev_irq_save();
// Sets the interrupt flag again only when `flags` had it.
void sev_irq_restore(u64 flags);
// XGETBV with the given ECX.
u64 sev_xgetbv(u32 index);
// Loads CR3 = new_cr3, reads *p through it, puts the old CR3 back; the
// value read. No stack access happens while new_cr3 is live.
u64 sev_read_through_cr3(u64 new_cr3, const u64 *p);
// The silent stop of a failed encryption-bit read-back: stack pointer to
// 0 - 4096, then HLT forever.
[[noreturn]] void sev_cbit_mismatch_halt();
}
