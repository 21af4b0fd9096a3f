// Programmable fake processor and physical memory behind <boot/hw.h> for host
// tests. Tests set CPUID leaves, MSRs, RDRAND/TSC values and map fake
// physical ranges; unmapped physical accesses abort the test.
#pragma once

#include <boot/hw.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <deque>

struct FakeCpu {
  std::map<std::pair<u32, u32>, cpuid_regs> cpuid;  // (leaf, subleaf); subleaf ~0u = any
  std::map<u32, u64> msrs;
  std::vector<std::pair<u32, u64>> msr_writes;     // every WRMSR in order
  std::deque<u64> rdrand_values;                    // empty = RDRAND fails
  u64 tsc = 0, tsc_step = 1;
  u64 cr0 = 0x80000011, cr2 = 0, cr3 = 0, cr4 = 0x20;
  std::vector<u64> cr0_writes;
  std::vector<u64> cr3_writes;  // every CR3 load in order
  std::vector<u64> clflush_log;
  unsigned mfence_count = 0;
  unsigned cpuid_calls = 0;   // hw_cpuid executions
  // When set, CPUID traps here instead of reading the table (a test can run
  // the real #VC handler this way); it may consult the table itself.
  std::function<cpuid_regs(u32 leaf, u32 subleaf)> cpuid_trap;
  bool cpuid_present = true;  // EFLAGS.ID can be flipped
  // What FNSTSW/FNSTCW store after FNINIT; 0xffff/0xffff = no x87 unit.
  u16 x87_status = 0, x87_control = 0x037f;
  // Fake physical memory: ranges backed by host buffers.
  struct Range { u64 base; std::vector<u8> bytes; };
  std::vector<Range> ranges;

  void set_cpuid(u32 leaf, cpuid_regs r, u32 subleaf = ~0u) { cpuid[{leaf, subleaf}] = r; }
  u8 *map_phys(u64 base, u64 size);  // zero-filled, returns host pointer
  void reset();
};

// The one fake used by hw_* in the test process.
FakeCpu &fake_cpu();
