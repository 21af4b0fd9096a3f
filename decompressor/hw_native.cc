// Native hardware access for the image: one-line inline-asm wrappers behind
// the seam of <boot/hw.h>. Runs in long mode with identity-mapped memory.
#include <boot/hw.h>

extern "C" {
cpuid_regs hw_cpuid(u32 leaf, u32 subleaf) {
  cpuid_regs r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}
u64 hw_rdmsr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return lo | (u64)hi << 32;
}
void hw_wrmsr(u32 msr, u64 value) {
  asm volatile("wrmsr" ::"c"(msr), "a"((u32)value), "d"((u32)(value >> 32)) : "memory");
}
// The carry flag reports whether a random number was ready; *value is written either way and
// counts only when this returns true.
bool hw_rdrand(u64 *value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}
u64 hw_rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return lo | (u64)hi << 32;
}
u64 hw_read_cr0() { u64 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
u64 hw_read_cr2() { u64 v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
u64 hw_read_cr3() { u64 v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
u64 hw_read_cr4() { u64 v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
void hw_write_cr0(u64 value) { asm volatile("mov %0, %%cr0" ::"r"(value) : "memory"); }
// Loading CR3 also drops cached non-global translations, which is why change_page_bits reloads the
// same table after an edit. The memory clobber keeps the compiler from moving table writes past
// the load.
void hw_write_cr3(u64 value) { asm volatile("mov %0, %%cr3" ::"r"(value) : "memory"); }
void hw_write_cr4(u64 value) { asm volatile("mov %0, %%cr4" ::"r"(value) : "memory"); }
void hw_clflush(u64 vaddr) { asm volatile("clflush (%0)" ::"r"(vaddr) : "memory"); }
void hw_mfence() { asm volatile("mfence" ::: "memory"); }
void hw_halt_forever() {
  // An NMI or similar event can wake the processor from HLT, hence the loop.
  for (;;) asm volatile("hlt");
}
void hw_x87_probe(u16 *status, u16 *control) {
  // The presets show whether the instructions stored anything at all.
  u16 fsw = 0xffff, fcw = 0xffff;
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(fsw), "+m"(fcw));
  *status = fsw;
  *control = fcw;
}
// CPUID exists if bit 21 of RFLAGS (0x200000) can be toggled. The flags are pushed twice: one copy
// is flipped and read back, the other restores the caller's flags at the end.
bool hw_cpuid_present() {
  u64 before, after;
  asm volatile(
      "pushfq; pushfq; popq %0; movq %0, %1; xorq $0x200000, %1; pushq %1; popfq; pushfq; popq %1; popfq"
      : "=&r"(before), "=&r"(after)::"cc");
  return ((before ^ after) & 0x200000) != 0;
}
// Both conversions are plain casts, valid only while memory is identity-mapped; the access itself
// still needs a mapping or a page-fault handler that adds one.
void *hw_phys(u64 paddr) { return reinterpret_cast<void *>(paddr); }
u64 hw_virt_to_phys(const void *p) { return reinterpret_cast<u64>(p); }
}
