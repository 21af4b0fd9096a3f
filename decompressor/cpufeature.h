// Processor feature probe of the decompressor: a table of CPUID feature words
// filled once, a bit test on it and a raw CPUID call. Long mode (also run
// under UEFI boot services by the EFI stub).
#pragma once

#include <boot/types.h>

inline constexpr unsigned CPU_FEATURE_WORDS = 22;
// Feature bit numbers: word * 32 + bit.
inline constexpr unsigned CPU_FEATURE_FPU = 0;
inline constexpr unsigned CPU_FEATURE_TSC = 4;
inline constexpr unsigned CPU_FEATURE_RDRAND = 4 * 32 + 30;
// CPUID 0x8000001F EBX bit 31, kept as word 8 bit 4.
inline constexpr unsigned CPU_FEATURE_8000001F_EBX31 = 8 * 32 + 4;

extern "C" {
extern u32 cpu_feature_words[CPU_FEATURE_WORDS];
extern u8 cpu_probe_done;
}

void probe_cpu_features();
// Probes on first use; `bit` below CPU_FEATURE_WORDS * 32 (other bits read 0).
bool cpu_feature_present(unsigned bit);
void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
