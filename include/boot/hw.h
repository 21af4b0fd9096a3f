// Hardware seam: every CPUID, MSR, control-register, RDRAND/RDTSC and
// physical-memory access of the image goes through these functions. The image
// links the inline-asm versions (decompressor/hw_native.cc); host tests link a
// fake (tests/fakes/cpu/fake_cpu.cc) and program it per test.
#pragma once

#include <boot/types.h>

struct cpuid_regs {
  u32 eax, ebx, ecx, edx;
};

extern "C" {
// CPUID with the given leaf and subleaf (ECX).
cpuid_regs hw_cpuid(u32 leaf, u32 subleaf);
u64 hw_rdmsr(u32 msr);
void hw_wrmsr(u32 msr, u64 value);
// RDRAND: true when the processor delivered a value.
bool hw_rdrand(u64 *value);
u64 hw_rdtsc();
u64 hw_read_cr0();
u64 hw_read_cr2();
u64 hw_read_cr3();
u64 hw_read_cr4();
void hw_write_cr0(u64 value);
void hw_write_cr3(u64 value);
void hw_write_cr4(u64 value);
// CLFLUSH of the cache line holding vaddr, and MFENCE.
void hw_clflush(u64 vaddr);
void hw_mfence();
void hw_halt_forever() __attribute__((noreturn));
// x87 probe: FNINIT, then the status and control words as stored over
// 0xffff presets (an absent FPU stores nothing).
void hw_x87_probe(u16 *status, u16 *control);
// Whether EFLAGS.ID (bit 21) can be flipped, i.e. CPUID exists; EFLAGS is
// restored.
bool hw_cpuid_present();
// Physical memory as the running code reaches it (identity mapping in the
// image; a sparse fake memory in host tests). Never null for a valid range.
void *hw_phys(u64 paddr);
u64 hw_virt_to_phys(const void *p);
}

template <typename T>
inline T *phys_ptr(u64 paddr) {
  return static_cast<T *>(hw_phys(paddr));
}

// A value read from physical memory at any alignment.
template <typename T>
inline T phys_read(u64 paddr) {
  T v;
  __builtin_memcpy(&v, hw_phys(paddr), sizeof v);
  return v;
}
