// Host tests of the processor feature probe against the fake CPU.
#include <gtest/gtest.h>

#include <cstring>

#include "decompressor/cpufeature.h"
#include "fakes/cpu/fake_cpu.h"

namespace {
// The feature words and the flag that marks them as filled are globals. Without clearing them, a
// test would see the processor of the test before it.
class CpuFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cpu().reset();
    cpu_probe_done = 0;
    std::memset(cpu_feature_words, 0, sizeof cpu_feature_words);
  }
  // A processor with TSC, RDRAND, leaf 7 and the 0x8000001F EBX bit.
  void typical() {
    fake_cpu().set_cpuid(0, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69});
    // Registers are given in the order EAX, EBX, ECX, EDX. ECX bit 30 is RDRAND, and EDX bits 4
    // and 0 are TSC and FPU, which is why word 0 later reads 0x11.
    fake_cpu().set_cpuid(1, {0x906ea, 0, 1u << 30, 0x10 | 1});
    fake_cpu().set_cpuid(7, {0, 0, 0x40, 0}, 0);
    fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    fake_cpu().set_cpuid(0x80000001, {0, 0, 0x121, 0x2c100800});
    fake_cpu().set_cpuid(0x8000001f, {0, 1u << 31, 0, 0});
  }
};

TEST_F(CpuFeatures, TypicalProcessor) {
  typical();
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_8000001F_EBX31));
  EXPECT_EQ(cpu_feature_words[0], 0x11u);
  EXPECT_EQ(cpu_feature_words[1], 0x2c100800u);
  EXPECT_EQ(cpu_feature_words[4], 1u << 30);
  EXPECT_EQ(cpu_feature_words[6], 0x121u);
  // Bit 31 of EBX from leaf 0x8000001F is not copied as a whole register; it ends up as bit 4 of
  // word 8.
  EXPECT_EQ(cpu_feature_words[8], 0x10u);
  EXPECT_EQ(cpu_feature_words[16], 0x40u);
  EXPECT_FALSE(cpu_feature_present(5));
  // This number is the first one past the array of words and has to give false without a read
  // beyond it.
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_WORDS * 32));
}

// The second query asks for another feature but adds no CPUID call, so one probe fills the words
// for later queries.
TEST_F(CpuFeatures, ProbesOnce) {
  typical();
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
  unsigned calls = fake_cpu().cpuid_calls;
  EXPECT_GT(calls, 0u);
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
  EXPECT_EQ(fake_cpu().cpuid_calls, calls);
}

// The leaves are set up and yet must not be read. The FPU bit has to come from the x87 test
// instead, since the CPUID count stays 0.
TEST_F(CpuFeatures, NoCpuidOnlyFpu) {
  fake_cpu().cpuid_present = false;
  typical();
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_TSC));
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_RDRAND));
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_8000001F_EBX31));
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_FPU));
  EXPECT_EQ(fake_cpu().cpuid_calls, 0u);
}

TEST_F(CpuFeatures, FpuTestClearsEmAndTs) {
  fake_cpu().cpuid_present = false;
  // 0x8000001d has bits 0, 2, 3, 4 and 31 set. Clearing EM (bit 2) and TS (bit 3) gives
  // 0x80000011, and a single write must do both.
  fake_cpu().cr0 = 0x8000001d;  // EM and TS set
  probe_cpu_features();
  ASSERT_EQ(fake_cpu().cr0_writes.size(), 1u);
  EXPECT_EQ(fake_cpu().cr0, 0x80000011u);
  EXPECT_EQ(cpu_feature_words[0], 1u);
}

TEST_F(CpuFeatures, NoFpu) {
  fake_cpu().cpuid_present = false;
  // After initialisation a working unit reads back status 0. All ones in both words mean that no
  // unit answered.
  fake_cpu().x87_status = 0xffff;
  fake_cpu().x87_control = 0xffff;
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_FPU));
  EXPECT_TRUE(fake_cpu().cr0_writes.empty());
}

TEST_F(CpuFeatures, HugeBasicLeafSkipsLeaf1ButReadsLeaf7) {
  typical();
  // 0x10000 is just above the 16-bit range. The leaf 1 words stay empty, so the FPU bit in word 0
  // comes from the x87 test, while leaf 7 is still read.
  fake_cpu().set_cpuid(0, {0x10000, 0, 0, 0});
  probe_cpu_features();
  EXPECT_EQ(cpu_feature_words[0], 1u);  // the FPU bit only
  EXPECT_EQ(cpu_feature_words[4], 0u);
  EXPECT_EQ(cpu_feature_words[16], 0x40u);
}

// The fake still answers the higher extended leaves, so zero words show that the reported maximum
// is respected.
TEST_F(CpuFeatures, ExtendedMaximumOnlyItself) {
  typical();
  fake_cpu().set_cpuid(0x80000000, {0x80000000, 0, 0, 0});
  probe_cpu_features();
  EXPECT_EQ(cpu_feature_words[1], 0u);
  EXPECT_EQ(cpu_feature_words[6], 0u);
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_8000001F_EBX31));
}

TEST_F(CpuFeatures, CpuidQuery) {
  fake_cpu().set_cpuid(0x21, {1, 2, 3, 4}, 5);
  u32 a, b, c, d;
  cpuid_query(0x21, 5, &a, &b, &c, &d);
  // Each register adds its own decimal digit: 1 + 20 + 300 + 4000. Swapped output pointers would
  // change the number.
  EXPECT_EQ(a + 10 * b + 100 * c + 1000 * d, 4321u);
}
}  // namespace
