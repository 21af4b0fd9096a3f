// The processor seam of <boot/hw.h> as the setup program needs it: CPUID,
// MSRs, CR0, the x87 probe and EFLAGS bit tests. Real mode (CPL 0, so MSR
// and control-register access is allowed); host tests link fakes instead.
#include <boot/hw.h>

#include "setup/cpu.h"

cpuid_regs hw_cpuid(u32 leaf, u32 subleaf) {
  cpuid_regs r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

u64 hw_rdmsr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (u64)hi << 32 | lo;
}

void hw_wrmsr(u32 msr, u64 value) {
  asm volatile("wrmsr" : : "c"(msr), "a"((u32)value), "d"((u32)(value >> 32)));
}

u64 hw_read_cr0() {
  u32 v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}

void hw_write_cr0(u64 value) { asm volatile("movl %0, %%cr0" : : "r"((u32)value)); }

void hw_x87_probe(u16 *status, u16 *control) {
  // An absent unit stores nothing: the callers' presets survive.
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

int rm_eflags_bit_toggles(u32 mask) {
  u32 before, after;
  asm volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      : "ri"(mask));
  return ((before ^ after) & mask) != 0;
}
