// Fake implementation of the hardware seam for host tests.
#include "fakes/cpu/fake_cpu.h"

#include <cstdio>
#include <cstdlib>

// Keeps a whole simulated processor in one process-wide object, which the hw_* functions read and
// change in place of real instructions. Tests program its tables and queues first, run the code
// under test, then inspect the logs of writes. Address translation in both directions searches the
// ranges added by map_phys.
FakeCpu &fake_cpu() {
  static FakeCpu cpu;
  return cpu;
}

// Frees the mapped ranges as well, so pointers from map_phys must not be used afterwards.
void FakeCpu::reset() { *this = FakeCpu{}; }

u8 *FakeCpu::map_phys(u64 base, u64 size) {
  // Returned pointers survive later mappings: growing the list moves the byte vectors but not
  // their buffers.
  ranges.push_back({base, std::vector<u8>(size)});
  return ranges.back().bytes.data();
}

extern "C" {
cpuid_regs hw_cpuid(u32 leaf, u32 subleaf) {
  // Counted before the trap check, so trapped executions are included.
  fake_cpu().cpuid_calls++;
  if (fake_cpu().cpuid_trap) return fake_cpu().cpuid_trap(leaf, subleaf);
  auto &c = fake_cpu().cpuid;
  // An exact subleaf entry wins over the any-subleaf one; with neither, all registers read as
  // zero.
  if (auto it = c.find({leaf, subleaf}); it != c.end()) return it->second;
  if (auto it = c.find({leaf, ~0u}); it != c.end()) return it->second;
  return {0, 0, 0, 0};
}
u64 hw_rdmsr(u32 msr) { return fake_cpu().msrs[msr]; }
void hw_wrmsr(u32 msr, u64 value) {
  fake_cpu().msrs[msr] = value;
  fake_cpu().msr_writes.push_back({msr, value});
}
bool hw_rdrand(u64 *value) {
  auto &q = fake_cpu().rdrand_values;
  if (q.empty()) return false;
  *value = q.front();
  q.pop_front();
  return true;
}
u64 hw_rdtsc() {
  auto &c = fake_cpu();
  // Returns the value before stepping: with the defaults, successive reads give 0, 1, 2.
  u64 v = c.tsc;
  c.tsc += c.tsc_step;
  return v;
}
u64 hw_read_cr0() { return fake_cpu().cr0; }
u64 hw_read_cr2() { return fake_cpu().cr2; }
u64 hw_read_cr3() { return fake_cpu().cr3; }
u64 hw_read_cr4() { return fake_cpu().cr4; }
void hw_write_cr0(u64 v) {
  fake_cpu().cr0 = v;
  fake_cpu().cr0_writes.push_back(v);
}
void hw_write_cr3(u64 v) {
  fake_cpu().cr3 = v;
  fake_cpu().cr3_writes.push_back(v);
}
void hw_write_cr4(u64 v) { fake_cpu().cr4 = v; }
void hw_clflush(u64 v) { fake_cpu().clflush_log.push_back(v); }
void hw_mfence() { fake_cpu().mfence_count++; }
void hw_halt_forever() {
  std::fprintf(stderr, "fake cpu: halted\n");
  std::abort();
}
void hw_x87_probe(u16 *status, u16 *control) {
  *status = fake_cpu().x87_status;
  *control = fake_cpu().x87_control;
}
bool hw_cpuid_present() { return fake_cpu().cpuid_present; }
void *hw_phys(u64 paddr) {
  for (auto &r : fake_cpu().ranges)
    if (paddr >= r.base && paddr < r.base + r.bytes.size()) return r.bytes.data() + (paddr - r.base);
  std::fprintf(stderr, "fake cpu: access to unmapped physical address %#llx\n", (unsigned long long)paddr);
  std::abort();
}
u64 hw_virt_to_phys(const void *p) {
  auto *b = static_cast<const u8 *>(p);
  for (auto &r : fake_cpu().ranges)
    if (b >= r.bytes.data() && b < r.bytes.data() + r.bytes.size()) return r.base + (b - r.bytes.data());
  // A host pointer outside the ranges counts as identity-mapped, whereas hw_phys aborts on an
  // unmapped address.
  return reinterpret_cast<u64>(p);
}
}
