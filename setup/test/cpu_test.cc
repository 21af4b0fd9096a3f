// Host tests of the setup program's processor check: level, required bits,
// vendor fix-ups and the refusal messages, on the fake processor.
#include <gtest/gtest.h>

#include "fakes/cpu/fake_cpu.h"
#include "setup/cpu.h"
#include "setup/test/fake_bios.h"

namespace {

// Describes a processor to the fakes, runs the check on it, and compares the verdict, the screen
// text and the MSR writes. Each case starts with processor(), because the code under test keeps
// its findings in globals that would otherwise carry over from the previous case. Where a fix-up
// must change what CPUID reports, a trap function computes the leaves from the current MSR values.
constexpr u32 kAll64 = 0x07008161 | 0x178bfbff;  // leaf 1 EDX of a usual 64-bit processor
// The long mode bit in EDX of leaf 0x80000001; without it the processor counts as 32-bit.
constexpr u32 kLm = 1u << 29;
// Vendor strings as CPUID 0 returns them in EBX, EDX, ECX.
constexpr cpuid_regs kIntel = {0xd, 0x756e6547, 0x6c65746e, 0x49656e69};
// The initialisers run EAX, EBX, ECX, EDX, so the last part of the vendor text stands before the
// middle one.
constexpr cpuid_regs kAmd = {0xd, 0x68747541, 0x444d4163, 0x69746e65};

void processor(cpuid_regs vendor, u32 family, u32 edx1, u32 ext_edx) {
  fake_bios().reset();
  fake_cpu().reset();
  fake_cpu().set_cpuid(0, vendor);
  // Family 6 gives 0x630: the family sits in bits 8 to 11, and the model is fixed at 3.
  fake_cpu().set_cpuid(1, {family << 8 | 0x30, 0, 0, edx1});
  // The largest extended leaf must reach 0x80000001 for the next line to count.
  fake_cpu().set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
  fake_cpu().set_cpuid(0x80000001, {0, 0, 0, ext_edx});
  for (u32 &w : rm_cpu_feature_words) w = 0;
  rm_cpu_probe_done = 0;
}

TEST(SetupCpu, AcceptsAFull64BitProcessor) {
  processor(kIntel, 6, kAll64, kLm);
  EXPECT_EQ(cpu_gate_check(), 0);
  EXPECT_EQ(fake_bios().screen, "");
  EXPECT_EQ(rm_cpu_level, 64u);
}

TEST(SetupCpu, NamesTheLevelOfA32BitProcessor) {
  // Family 15 is still named i686 when long mode is absent.
  processor(kIntel, 15, kAll64, 0);
  EXPECT_EQ(cpu_gate_check(), -1);
  EXPECT_EQ(fake_bios().screen, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
  processor(kIntel, 5, 0x8001bf, 0);
  EXPECT_EQ(cpu_gate_check(), -1);
  EXPECT_EQ(fake_bios().screen, "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n");
}

TEST(SetupCpu, WithoutCpuidTheAlignmentFlagDecides) {
  processor(kIntel, 6, kAll64, kLm);
  // The leaves set above no longer matter, and the level drops to 4.
  fake_cpu().cpuid_present = false;
  EXPECT_EQ(cpu_gate_check(), -1);
  EXPECT_EQ(fake_bios().screen, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
  processor(kIntel, 6, kAll64, kLm);
  fake_cpu().cpuid_present = false;
  // If the alignment-check flag cannot be toggled either, the level is 3.
  fake_bios().ac_toggles = false;
  u32 level;
  EXPECT_EQ(cpu_assess_level(&level, nullptr, nullptr), -1);
  EXPECT_EQ(level, 3u);
}

TEST(SetupCpu, ListsMissingFeatures) {
  processor(kIntel, 6, kAll64 & ~(1u << 15), kLm);
  EXPECT_EQ(cpu_gate_check(), -1);
  EXPECT_EQ(fake_bios().screen, "This kernel requires the following features not present on the CPU:\r\ncmov \r\n");
  // Bits 15 and 26 are cmov and sse2.
  processor(kIntel, 6, kAll64 & ~((1u << 15) | (1u << 26)), kLm);
  u32 *missing = nullptr;
  EXPECT_EQ(cpu_assess_level(nullptr, nullptr, &missing), -1);
  // The result points at the shared array, not at a copy, so a later check may change it.
  ASSERT_EQ(missing, cpu_missing_words);
  EXPECT_EQ(missing[0], (1u << 15) | (1u << 26));
  EXPECT_EQ(missing[1], 0u);
}

TEST(SetupCpu, LargestLeafZeroLeavesOnlyTheFpuTest) {
  processor(kIntel, 6, kAll64, kLm);
  // Leaf 1 is still set in the fake but lies above the largest leaf, so its bits must count as
  // missing. The extended leaf still supplies long mode, hence a feature list and not a level
  // message.
  fake_cpu().set_cpuid(0, {0, kIntel.ebx, kIntel.ecx, kIntel.edx});
  EXPECT_EQ(cpu_gate_check(), -1);
  EXPECT_EQ(fake_bios().screen,
            "This kernel requires the following features not present on the CPU:\r\n"
            "msr pae cx8 cmov fxsr sse sse2 \r\n");
}

TEST(SetupCpu, AmdFixUpUnhidesSse) {
  processor(kAmd, 15, 0, kLm);
  fake_cpu().msrs[0xc0010015] = 0x8000 | 0x10;
  fake_cpu().cpuid_trap = [](u32 leaf, u32) -> cpuid_regs {
    // Evaluated on every CPUID call, so sse and sse2 appear as soon as the fix-up clears 0x8000.
    bool hidden = fake_cpu().msrs[0xc0010015] & 0x8000;
    if (leaf == 0) return kAmd;
    if (leaf == 1) return {15 << 8, 0, 0, hidden ? kAll64 & ~((1u << 25) | (1u << 26)) : kAll64};
    if (leaf == 0x80000000) return {0x80000008, 0, 0, 0};
    if (leaf == 0x80000001) return {0, 0, 0, kLm};
    return {};
  };
  EXPECT_EQ(cpu_gate_check(), 0) << fake_bios().screen;
  // Only 0x8000 may go; the neighbouring 0x10 shows that the other bits are preserved.
  EXPECT_EQ(fake_cpu().msrs[0xc0010015], 0x10u);
  fake_cpu().cpuid_trap = nullptr;
}

TEST(SetupCpu, FixUpsOnlyForTheirVendor) {
  // The same two features are missing as in the AMD case, but here no MSR may be written.
  processor(kIntel, 15, kAll64 & ~((1u << 25) | (1u << 26)), kLm);
  EXPECT_EQ(cpu_gate_check(), -1);
  EXPECT_TRUE(fake_cpu().msr_writes.empty());
  // Centaur, model 6 or later, only cx8 missing: enabled through MSR 0x1107.
  constexpr cpuid_regs kCentaur = {1, 0x746e6543, 0x736c7561, 0x48727561};
  processor(kCentaur, 6, kAll64 & ~(1u << 8), kLm);
  // Replaces the model 3 that processor() sets with model 6, which this fix-up needs.
  fake_cpu().set_cpuid(1, {6 << 8 | 0x60, 0, 0, kAll64 & ~(1u << 8)});
  EXPECT_EQ(cpu_gate_check(), 0);
  ASSERT_EQ(fake_cpu().msr_writes.size(), 1u);
  EXPECT_EQ(fake_cpu().msr_writes[0].first, 0x1107u);
  EXPECT_EQ(fake_cpu().msr_writes[0].second & 0x82, 0x82u);
}

TEST(SetupCpu, TransmetaReadsFeaturesWithTheMaskOpen) {
  constexpr cpuid_regs kTransmeta = {1, 0x756e6547, 0x3638784d, 0x54656e69};
  processor(kTransmeta, 6, kAll64 & ~(1u << 15), kLm);
  // The distinct upper half reveals a write that fails to preserve it.
  fake_cpu().msrs[0x80860004] = 0x12345678'00000fffull;
  fake_cpu().cpuid_trap = [](u32 leaf, u32 sub) -> cpuid_regs {
    // cmov shows only while the low half of the mask is all ones.
    if (leaf == 1 && (u32)fake_cpu().msrs[0x80860004] == 0xffffffff) return {6 << 8, 0, 0, kAll64};
    if (leaf == 1) return {6 << 8, 0, 0, kAll64 & ~(1u << 15)};
    if (leaf == 0) return kTransmeta;
    if (leaf == 0x80000000) return {0x80000008, 0, 0, 0};
    if (leaf == 0x80000001) return {0, 0, 0, kLm};
    return {};
  };
  EXPECT_EQ(cpu_gate_check(), 0);
  // Exactly two writes are expected: one opens the mask, the other puts the old value back.
  ASSERT_EQ(fake_cpu().msr_writes.size(), 2u);
  EXPECT_EQ(fake_cpu().msr_writes[0].second, 0x12345678'ffffffffull);
  EXPECT_EQ(fake_cpu().msr_writes[1].second, 0x12345678'00000fffull);
  fake_cpu().cpuid_trap = nullptr;
}

}  // namespace
