// Real-mode processor check: probe the CPUID feature words, judge the level
// and the required bits, try the vendor fix-ups that unhide features, and
// name what is missing. Real mode; CPUID, MSRs and CR0 through <boot/hw.h>.
#include "setup/cpu.h"

#include <boot/hw.h>

extern "C" {
u32 rm_cpu_feature_words[RM_CPU_WORDS];
u32 cpu_missing_words[RM_CPU_WORDS];
u32 rm_cpu_level, rm_cpu_family, rm_cpu_model;
u32 rm_cpu_vendor_id[3];
u8 rm_cpu_probe_done;
}

namespace {

constexpr u32 REQUIRED_WORD0 = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
constexpr u32 REQUIRED_WORD1 = 0x20000000;  // lm
constexpr u32 LM_BIT = 1u << 29;
constexpr u32 SSE_BITS = (1u << 25) | (1u << 26);
constexpr u32 CX8_BIT = 1u << 8;

inline u32 required_word(unsigned i) { return i == 0 ? REQUIRED_WORD0 : i == 1 ? REQUIRED_WORD1 : 0; }

struct FeatureName {
  u8 word, bit;
  char name[5];
};
const FeatureName cpu_feature_names[] = {
    {0, 0, "fpu"}, {0, 5, "msr"},  {0, 6, "pae"},   {0, 8, "cx8"}, {0, 15, "cmov"}, {0, 24, "fxsr"},
    {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {21, 31, ""},
};

// Vendor names as CPUID 0 returns them in EBX, EDX, ECX.
bool vendor_is(u32 a, u32 b, u32 c) {
  return rm_cpu_vendor_id[0] == a && rm_cpu_vendor_id[1] == b && rm_cpu_vendor_id[2] == c;
}
bool vendor_amd() { return vendor_is(0x68747541, 0x69746e65, 0x444d4163); }      // AuthenticAMD
bool vendor_centaur() { return vendor_is(0x746e6543, 0x48727561, 0x736c7561); }  // CentaurHauls
bool vendor_transmeta() { return vendor_is(0x756e6547, 0x54656e69, 0x3638784d); }  // GenuineTMx86

void probe_now() {
  u32 cr0 = (u32)hw_read_cr0();
  if (cr0 & 0xc) hw_write_cr0(cr0 & ~0xcu);  // EM and TS off for the FPU test
  u16 status = 0xffff, control = 0xffff;
  hw_x87_probe(&status, &control);
  if (status == 0 && (control & 0x103f) == 0x003f) rm_cpu_feature_words[0] |= 1;

  if (!rm_eflags_bit_toggles(FLAGS_ID)) return;

  cpuid_regs r = hw_cpuid(0, 0);
  u32 max = r.eax;
  rm_cpu_vendor_id[0] = r.ebx;
  rm_cpu_vendor_id[1] = r.edx;
  rm_cpu_vendor_id[2] = r.ecx;
  if (max >= 1 && max <= 0xffff) {
    r = hw_cpuid(1, 0);
    rm_cpu_feature_words[4] = r.ecx;
    rm_cpu_feature_words[0] = r.edx;
    rm_cpu_family = (r.eax >> 8) & 0xf;
    rm_cpu_level = rm_cpu_family;
    rm_cpu_model = (r.eax >> 4) & 0xf;
    if (rm_cpu_family >= 6) rm_cpu_model += ((r.eax >> 16) & 0xf) << 4;
  }
  if (max >= 7) rm_cpu_feature_words[16] = hw_cpuid(7, 0).ecx;

  u32 xmax = hw_cpuid(0x80000000, 0).eax;
  if (xmax >= 0x80000001 && xmax <= 0x8000ffff) {
    r = hw_cpuid(0x80000001, 0);
    rm_cpu_feature_words[6] = r.ecx;
    rm_cpu_feature_words[1] = r.edx;
  }
  if (xmax >= 0x8000001f && (hw_cpuid(0x8000001f, 0).ebx & (1u << 31))) rm_cpu_feature_words[8] |= 1u << 4;
}

void print_level_name(char *buf, u32 level) {
  if (level == 64)
    rm_format_into(buf, "x86-64");
  else
    rm_format_into(buf, "i%d86", level == 15 ? 6 : (int)level);
}

}  // namespace

void rm_probe_cpu_features() {
  if (rm_cpu_probe_done) return;
  rm_cpu_probe_done = 1;
  probe_now();
}

u32 cpu_missing_requirements() {
  u32 mask = 0;
  for (unsigned i = 0; i < RM_CPU_WORDS; i++) {
    cpu_missing_words[i] = required_word(i) & ~rm_cpu_feature_words[i];
    if (cpu_missing_words[i]) mask |= 1u << i;
  }
  return mask;
}

int cpu_assess_level(u32 *level, u32 *required_level, u32 **missing) {
  for (unsigned i = 0; i < RM_CPU_WORDS; i++) rm_cpu_feature_words[i] = 0;
  rm_cpu_level = rm_eflags_bit_toggles(FLAGS_AC) ? 4 : 3;
  rm_probe_cpu_features();
  u32 mask = cpu_missing_requirements();
  if (rm_cpu_feature_words[1] & LM_BIT) rm_cpu_level = 64;

  if (mask == 1) {
    if (!(cpu_missing_words[0] & ~SSE_BITS) && vendor_amd()) {
      // Some firmware hides SSE behind this bit.
      u64 v = hw_rdmsr(0xc0010015);
      hw_wrmsr(0xc0010015, v & ~(u64)(1u << 15));
      // Only the feature words are wanted again: the level stays 64.
      u32 level = rm_cpu_level;
      probe_now();
      rm_cpu_level = level;
      mask = cpu_missing_requirements();
    } else if (cpu_missing_words[0] == CX8_BIT && vendor_centaur() && rm_cpu_model >= 6) {
      // CMPXCHG8B is present but not reported until enabled here.
      u64 v = hw_rdmsr(0x1107);
      hw_wrmsr(0x1107, v | 0x82);
      rm_cpu_feature_words[0] |= CX8_BIT;
      mask = cpu_missing_requirements();
    } else if (vendor_transmeta()) {
      // The feature mask MSR hides bits; read them with the mask open.
      u64 old = hw_rdmsr(0x80860004);
      hw_wrmsr(0x80860004, (old & ~(u64)0xffffffff) | 0xffffffff);
      rm_cpu_feature_words[0] = hw_cpuid(1, 0).edx;
      hw_wrmsr(0x80860004, old);
      mask = cpu_missing_requirements();
    }
  }

  if (level) *level = rm_cpu_level;
  if (required_level) *required_level = RM_REQUIRED_LEVEL;
  if (missing) *missing = mask ? cpu_missing_words : nullptr;
  return (rm_cpu_level < RM_REQUIRED_LEVEL || mask) ? -1 : 0;
}

int cpu_gate_check() {
  u32 level, required;
  u32 *missing;
  cpu_assess_level(&level, &required, &missing);
  if (level < required) {
    char buf[32];
    print_level_name(buf, required);
    rm_print("This kernel requires an %s CPU, ", buf);
    print_level_name(buf, level);
    rm_print("but only detected an %s CPU.\n", buf);
    return -1;
  }
  if (missing) {
    rm_put_text("This kernel requires the following features not present on the CPU:\n");
    const FeatureName *name = cpu_feature_names;
    for (unsigned w = 0; w < RM_CPU_WORDS; w++) {
      for (unsigned b = 0; b < 32; b++) {
        if (!(missing[w] >> b & 1)) continue;
        // The table is in (word, bit) order: walk it along.
        while (name->word < w || (name->word == w && name->bit < b)) name++;
        if (name->word == w && name->bit == b && name->name[0])
          rm_print("%s ", name->name);
        else
          rm_print("%d:%d ", w, b);
      }
    }
    rm_put_char('\n');
    return -1;
  }
  return 0;
}
