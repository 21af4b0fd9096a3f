// One-time processor feature probe (x87 test, CPUID leaves 1, 7, 0x80000001,
// 0x8000001F) and the bit test on its table. Long mode, also under UEFI.
#include "decompressor/cpufeature.h"

#include <boot/hw.h>

extern "C" {
// Words are filled by source: 0 and 4 from leaf 1 (EDX, ECX), 1 and 6 from 0x80000001 (EDX, ECX),
// 16 from leaf 7 ECX. Words not filled stay zero and read as absent.
u32 cpu_feature_words[CPU_FEATURE_WORDS];
u8 cpu_probe_done;
}

namespace {
// What the 16-bit setup code's probe also records; nothing here reads it.
struct {
  u32 vendor[3];
  u32 level, family, model;
} cpu_probe_record;

constexpr u64 CR0_EM = 1u << 2, CR0_TS = 1u << 3;

bool has_x87() {
  u64 cr0 = hw_read_cr0();
  // With EM or TS set, the x87 instructions of the probe would fault, so both are cleared first;
  // they stay cleared afterwards.
  if (cr0 & (CR0_EM | CR0_TS)) hw_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
  u16 status, control;
  hw_x87_probe(&status, &control);
  // FNINIT leaves status 0 and control 0x37f, and 0x37f & 0x103f is 0x3f. Without an x87 unit the
  // 0xffff presets survive and fail the test.
  return status == 0 && (control & 0x103f) == 0x3f;
}
}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) {
  cpuid_regs r = hw_cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

void probe_cpu_features() {
  if (cpu_probe_done) return;
  cpu_probe_done = 1;
  if (has_x87()) cpu_feature_words[0] |= 1;
  if (!hw_cpuid_present()) return;

  cpuid_regs r = hw_cpuid(0, 0);
  u32 max = r.eax;
  cpu_probe_record.vendor[0] = r.ebx;
  cpu_probe_record.vendor[1] = r.edx;
  cpu_probe_record.vendor[2] = r.ecx;
  if (max >= 1 && max <= 0xffff) {
    r = hw_cpuid(1, 0);
    // Replaces the whole word, so the x87 result in bit 0 lasts only when leaf 1 is not read.
    cpu_feature_words[0] = r.edx;
    cpu_feature_words[4] = r.ecx;
    u32 family = (r.eax >> 8) & 0xf;
    cpu_probe_record.level = cpu_probe_record.family = family;
    cpu_probe_record.model = (r.eax >> 4) & 0xf;
    // The extended model forms the high digit: EAX 0x906ea gives family 6 and model 0xe + (9 << 4)
    // = 0x9e.
    if (family >= 6) cpu_probe_record.model += ((r.eax >> 16) & 0xf) << 4;
  }
  if (max >= 7) cpu_feature_words[16] = hw_cpuid(7, 0).ecx;

  u32 xmax = hw_cpuid(0x80000000, 0).eax;
  if (xmax >= 0x80000001 && xmax <= 0x8000ffff) {
    r = hw_cpuid(0x80000001, 0);
    cpu_feature_words[6] = r.ecx;
    cpu_feature_words[1] = r.edx;
  }
  if (xmax >= 0x8000001f && (hw_cpuid(0x8000001f, 0).ebx & (1u << 31)))
    cpu_feature_words[CPU_FEATURE_8000001F_EBX31 / 32] |= 1u << (CPU_FEATURE_8000001F_EBX31 % 32);
}

bool cpu_feature_present(unsigned bit) {
  probe_cpu_features();
  if (bit >= CPU_FEATURE_WORDS * 32) return false;
  return (cpu_feature_words[bit / 32] >> (bit % 32)) & 1;
}
