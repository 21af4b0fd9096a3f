// The setup program's processor check: feature words, level assessment,
// vendor fix-ups and the refusal report. Real mode, before any firmware query.
#pragma once

#include "setup/setup.h"

inline constexpr unsigned RM_CPU_WORDS = 22;
inline constexpr u32 RM_REQUIRED_LEVEL = 64;
inline constexpr u32 FLAGS_AC = 1u << 18;
inline constexpr u32 FLAGS_ID = 1u << 21;

extern "C" {
extern u32 rm_cpu_feature_words[RM_CPU_WORDS];
extern u32 cpu_missing_words[RM_CPU_WORDS];
extern u32 rm_cpu_level, rm_cpu_family, rm_cpu_model;
extern u32 rm_cpu_vendor_id[3];
extern u8 rm_cpu_probe_done;

int cpu_gate_check();
int cpu_assess_level(u32 *level, u32 *required_level, u32 **missing);
void rm_probe_cpu_features();
u32 cpu_missing_requirements();
// 1 when the EFLAGS bits of mask can be flipped (the flags are put back).
int rm_eflags_bit_toggles(u32 mask);
}
