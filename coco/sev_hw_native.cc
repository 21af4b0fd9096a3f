// Native SEV instructions for the image: one-line inline-asm wrappers behind
// coco/sev_hw.h. Long mode, identity-mapped.
#include "coco/sev_hw.h"

extern "C" {
void sev_vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

u32 sev_pvalidate(u64 vaddr, bool validate, bool *cf) {
  u32 rc;
  bool carry;
  // PVALIDATE (F2 0F 01 FF): RAX address, RCX page size (0 = 4 KiB), RDX validate.
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "=a"(rc), "=@ccc"(carry)
               : "a"(vaddr), "c"(0ull), "d"((u64)validate)
               : "memory");
  *cf = carry;
  return rc;
}

u32 sev_rmpadjust(u64 vaddr, u64 attrs) {
  u32 rc;
  // RMPADJUST (F3 0F 01 FE): RAX address, RCX page size (0 = 4 KiB), RDX attributes.
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "=a"(rc) : "a"(vaddr), "c"(0ull), "d"(attrs) : "memory");
  return rc;
}

u64 sev_svsm_vmgexit(svsm_ca *ca, u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9, u8 *old_pending) {
  register u64 r8_in asm("r8") = r8;
  register u64 r9_in asm("r9") = r9;
  u8 pending = 0;
  // The pending flag is set and taken back around the exit in one block: the
  // SVSM writes the same byte.
  asm volatile("movb $1, %[cp]\n\t"
               "rep; vmmcall\n\t"
               "xchgb %[pend], %[cp]"
               : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8_in), "+r"(r9_in), [cp] "+m"(ca->call_pending),
                 [pend] "+q"(pending)
               :
               : "memory");
  *old_pending = pending;
  return rax;
}

u64 sev_irq_save() {
  u64 flags;
  asm volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
  return flags;
}

void sev_irq_restore(u64 flags) {
  if (flags & 0x200) asm volatile("sti" ::: "memory");
}

u64 sev_xgetbv(u32 index) {
  u32 lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return lo | (u64)hi << 32;
}

u64 sev_read_through_cr3(u64 new_cr3, const u64 *p) {
  u64 old, value;
  asm volatile("movq %%cr3, %[old]\n\t"
               "movq %[cr3], %%cr3\n\t"
               "movq (%[p]), %[val]\n\t"
               "movq %[old], %%cr3"
               : [old] "=&r"(old), [val] "=&r"(value)
               : [cr3] "r"(new_cr3), [p] "r"(p)
               : "memory");
  return value;
}

void sev_cbit_mismatch_halt() {
  asm volatile("movq $-4096, %%rsp\n1:\thlt\n\tjmp 1b" ::: "memory");
  __builtin_unreachable();
}
}
