// Host tests of the boot entropy source: the mix of known input and which
// hardware sources contribute.
#include <gtest/gtest.h>

#include <cstring>

#include "decompressor/console.h"
#include "decompressor/cpufeature.h"
#include "decompressor/entropy.h"
#include "decompressor/test/services_test_util.h"
#include "fakes/ports/fake_ports.h"

namespace {
TEST(EntropyMix, Fold) {
  EXPECT_EQ(entropy_fold(0), 0u);
  EXPECT_EQ(entropy_fold(1), ENTROPY_MIX_CONSTANT);
  // 2^64 - 1 times the constant: low half -c, high half c - 1.
  EXPECT_EQ(entropy_fold(~0ull), ~0ull);
}

TEST(EntropyMix, HashWordsLittleEndianRotateXor) {
  const u8 bytes[17] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xff};
  EXPECT_EQ(entropy_hash_words(0, bytes, 1), 1u);
  // The first word leaves 1, which rotated right by 7 becomes bit 57; XOR with the second word, 2,
  // gives the expected value. The 17th byte belongs to no full word and is not used.
  EXPECT_EQ(entropy_hash_words(0, bytes, 2), 0x0200000000000002ull);
  const u8 seq[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(entropy_hash_words(0, seq, 1), 0x0807060504030201ull);
}

// Starts with no hardware source at all: CPUID reports neither RDRAND nor TSC, and the port hooks
// are empty. Tests switch sources on one by one and compare with the folded seed.
class BootRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_params &bp = fresh_boot_params();
    bp.hdr.header = SETUP_HEADER_MAGIC;
    bp.e820_entries = 3;
    cpu_probe_done = 0;
    std::memset(cpu_feature_words, 0, sizeof cpu_feature_words);
    fake_cpu().set_cpuid(0, {1, 0, 0, 0});
    fake_cpu().set_cpuid(0x80000000, {0x80000000, 0, 0, 0});
    port_io_hooks = {};
  }
  void TearDown() override { port_io_hooks = {}; }
  // Has to run before the first random value is drawn, because the feature probe keeps its result.
  void features(u32 ecx, u32 edx) { fake_cpu().set_cpuid(1, {0, 0, ecx, edx}); }
  // The hash of the banner and boot_params, before any hardware source.
  static u64 seed() {
    // Only whole 8-byte words of the banner, terminator included, are hashed; a remainder is
    // dropped. The 512 words after it are 4096 bytes of boot_params, so changing a field there
    // changes the seed.
    u64 h = entropy_hash_words(0, version_banner, (std::strlen(version_banner) + 1) / 8);
    return entropy_hash_words(h, active_boot_params, 512);
  }
};

// The purpose string has no influence on the value, while a changed boot_params field does.
TEST_F(BootRandom, DeterministicWithoutSources) {
  u64 a = boot_random_value("Physical");
  EXPECT_EQ(a, entropy_fold(seed()));
  EXPECT_EQ(boot_random_value("Virtual"), a);
  active_boot_params->hdr.ramdisk_image = 1;
  EXPECT_NE(boot_random_value("Physical"), a);
}

TEST_F(BootRandom, RdrandAndTscBothContribute) {
  features(1u << 30, 1u << 4);
  fake_cpu().rdrand_values = {0x1111, 0x2222};
  fake_cpu().tsc = 0x500;
  EXPECT_EQ(boot_random_value("Physical"), entropy_fold(seed() ^ 0x1111 ^ 0x500));
  // The second call takes the next RDRAND value and a time stamp one higher, as the fake counter
  // advances with each read.
  EXPECT_EQ(boot_random_value("Physical"), entropy_fold(seed() ^ 0x2222 ^ 0x501));
}

TEST_F(BootRandom, TimerWhenNeitherGenerator) {
  fake_ports().install();
  // Each attempt reads status, low byte and high byte. Status 0x40 has the null-count bit set, so
  // 0xaa and 0xbb are discarded; the second attempt yields 0x1234. That makes two read-back
  // commands.
  fake_ports().queued[0x40] = {0x40, 0xaa, 0xbb, 0x00, 0x34, 0x12};
  EXPECT_EQ(boot_random_value("Physical"), entropy_fold(seed() ^ 0x1234));
  int commands = 0;
  for (auto &a : fake_ports().writes()) commands += a.port == 0x43 && a.value == 0xc2;
  EXPECT_EQ(commands, 2);
}

TEST_F(BootRandom, RdrandFailingFallsBackToTimer) {
  // The feature bit is set but no value is queued, so RDRAND fails. The timer then supplies 0x02
  // and 0x01, which is 0x102.
  features(1u << 30, 0);
  fake_ports().install();
  fake_ports().queued[0x40] = {0x00, 0x02, 0x01};
  EXPECT_EQ(boot_random_value("Physical"), entropy_fold(seed() ^ 0x102));
}

TEST_F(BootRandom, SilentTimerIsBounded) {
  fake_ports().install();  // every read answers 0xff: null count forever
  EXPECT_EQ(boot_random_value("Physical"), entropy_fold(seed()));
  // One command is written per attempt, so the loop gives up after 1024 attempts and adds nothing
  // to the seed.
  EXPECT_EQ(fake_ports().writes().size(), 1024u);
}

TEST_F(BootRandom, NoPortHooksNoTimer) { EXPECT_EQ(boot_random_value("EFI"), entropy_fold(seed())); }
}  // namespace
