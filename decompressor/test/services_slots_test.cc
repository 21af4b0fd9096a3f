// Host tests of the physical slot search: slot runs for worked examples,
// avoidance, setup_data, 1 GiB reservations and address-space
// edges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/acpi.h"
#include "decompressor/slots.h"
#include "decompressor/test/services_test_util.h"

namespace {
// Feeds hand-made regions, given as {start, size}, to kaslr_clip_immovable with a minimum address
// and an image size, then checks the {base, count} runs it appends to a global table. Its other
// inputs are globals too, so the fixture clears them and a test sets what it needs before the
// call. Slots lie 2 MiB apart, so an aligned free stretch of L MiB holds (L - 56) / 2 + 1 images
// of 56 MiB: [16, 80) gives 5.
constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30;

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    bp = &fresh_boot_params();
    std::memset(kaslr_avoid_ranges, 0, sizeof kaslr_avoid_ranges);
    std::memset(kaslr_slot_runs, 0, sizeof kaslr_slot_runs);
    kaslr_run_count = 0;
    kaslr_total_slots = 0;
    kaslr_1g_pages_reserved = 0;
    // A test that keeps this ceiling must place its regions below 64 GiB, or they are clipped.
    kaslr_phys_ceiling = 64 * GiB;
    // With a count of 0 regions are searched whole; otherwise only their overlap with the listed
    // ranges counts.
    immovable_count = 0;
  }
  std::vector<std::pair<u64, u64>> runs() const {
    std::vector<std::pair<u64, u64>> r;
    for (u32 i = 0; i < kaslr_run_count; i++) r.push_back({kaslr_slot_runs[i].base, kaslr_slot_runs[i].count});
    return r;
  }
  using Runs = std::vector<std::pair<u64, u64>>;
  // A setup_data node at `at` with `len` data bytes; returns its data.
  u8 *node(u64 at, u64 next, u32 type, u32 len) {
    u8 *p = fake_cpu().map_phys(at, 16 + len);
    setup_data h{next, type, len};
    std::memcpy(p, &h, 16);
    return p + 16;
  }
  boot_params *bp;
};

TEST_F(Slots, WholeRegion) {
  // False means the run table still has room; FullTableStops covers the true case.
  EXPECT_FALSE(kaslr_clip_immovable({16 * MiB, 64 * MiB}, 16 * MiB, 56 * MiB));
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 5}}));
  EXPECT_EQ(kaslr_total_slots, 5u);
}

TEST_F(Slots, ExactFitAndOneByteShort) {
  kaslr_clip_immovable({16 * MiB, 56 * MiB}, 16 * MiB, 56 * MiB);
  kaslr_clip_immovable({128 * MiB, 56 * MiB - 1}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 1}}));
}

TEST_F(Slots, MinimumAndCeilingClip) {
  kaslr_phys_ceiling = 100 * MiB;
  // [1, 1025) MiB is cut to [16, 100), and (84 - 56) / 2 + 1 = 15.
  kaslr_clip_immovable({1 * MiB, 1 * GiB}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 15}}));
}

TEST_F(Slots, AvoidedRangeSplits) {
  kaslr_avoid_ranges[AVOID_INITRD] = {40 * MiB, 10 * MiB};
  kaslr_avoid_ranges[AVOID_CMDLINE] = {200 * MiB + 5, 4096};
  kaslr_clip_immovable({16 * MiB, 240 * MiB}, 16 * MiB, 56 * MiB);
  // [16, 40) is too short; [50, 200) fits; after the line, [202, 256) not.
  EXPECT_EQ(runs(), (Runs{{50 * MiB, 48}}));
}

// Equal starts: the first range examined (the smaller) decides where the
// scan goes on; the larger, which then starts below the scan position, still
// blocks until its end.
TEST_F(Slots, SameStartFirstExaminedWins) {
  kaslr_avoid_ranges[AVOID_INITRD] = {100 * MiB, 4 * MiB};
  kaslr_avoid_ranges[AVOID_CMDLINE] = {100 * MiB, 60 * MiB};
  // After 104 MiB the larger range still blocks up to 160, leaving [160, 416): (256 - 56) / 2 + 1
  // = 101.
  kaslr_clip_immovable({16 * MiB, 400 * MiB}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 15}, {160 * MiB, 101}}));
}

TEST_F(Slots, EmptyRangeNeverBlocks) {
  // If this range blocked, it would split [16, 80) into 24 and 40 MiB, both too short for a slot.
  kaslr_avoid_ranges[AVOID_BOOTPARAMS] = {40 * MiB, 0};
  kaslr_clip_immovable({16 * MiB, 64 * MiB}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 5}}));
}

TEST_F(Slots, SetupDataBlocksNodeAndIndirectData) {
  bp->hdr.setup_data = 100 * MiB;
  u8 *d = node(100 * MiB, 300 * MiB, SD_INDIRECT, sizeof(setup_indirect));
  setup_indirect ind{SD_PCI_ROM, 0, 4 * MiB, 200 * MiB};
  std::memcpy(d, &ind, sizeof ind);
  // The extra byte pushes the next start from 302 to 304 MiB, since starts round up to 2 MiB.
  node(300 * MiB, 0, SD_E820_EXTENSION, 2 * MiB - 16 + 1);  // blocks 2 MiB + 1
  kaslr_clip_immovable({16 * MiB, 500 * MiB}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 15}, {102 * MiB, 22}, {204 * MiB, 21}, {304 * MiB, 79}}));
}

TEST_F(Slots, CyclicSetupDataListEnds) {
  bp->hdr.setup_data = 100 * MiB;
  // The node names itself as its successor, so a walk that waited for a zero link would not
  // finish.
  node(100 * MiB, 100 * MiB, SD_PCI_ROM, 64);
  kaslr_clip_immovable({16 * MiB, 240 * MiB}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 15}, {102 * MiB, 50}}));
}

TEST_F(Slots, OneGigabyteReserved) {
  kaslr_1g_pages_reserved = 1;
  kaslr_clip_immovable({GiB / 2, 3 * GiB}, 16 * MiB, 56 * MiB);
  // The aligned gigabyte [1, 2) GiB is set aside, which leaves 512 MiB before it and 1536 MiB
  // after it.
  EXPECT_EQ(runs(), (Runs{{GiB / 2, 229}, {2 * GiB, 741}}));
  EXPECT_EQ(kaslr_1g_pages_reserved, 0u);
}

TEST_F(Slots, ReservationSpansRegions) {
  kaslr_1g_pages_reserved = 3;
  kaslr_clip_immovable({GiB, 2 * GiB}, 16 * MiB, 56 * MiB);  // both gigabytes go
  EXPECT_EQ(kaslr_1g_pages_reserved, 1u);
  EXPECT_TRUE(runs().empty());
  // Only [4, 5) GiB is taken. The 2 MiB before it are too short, and the 1022 MiB after it give
  // (1022 - 56) / 2 + 1 = 484.
  kaslr_clip_immovable({4 * GiB - 2 * MiB, 2 * GiB}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{5 * GiB, 484}}));
  EXPECT_EQ(kaslr_1g_pages_reserved, 0u);
}

TEST_F(Slots, ImmovableRangesRestrict) {
  immovable_ranges[0] = {0, GiB};
  immovable_ranges[1] = {4 * GiB, 4 * GiB};
  immovable_ranges[2] = {3 * GiB, 0};
  immovable_count = 3;
  kaslr_clip_immovable({GiB / 2, 6 * GiB - GiB / 2}, 16 * MiB, 56 * MiB);
  EXPECT_EQ(runs(), (Runs{{GiB / 2, 229}, {4 * GiB, 997}}));
}

TEST_F(Slots, FullTableStops) {
  for (u64 i = 0; i < KASLR_MAX_RUNS; i++) {
    kaslr_avoid_ranges[0] = {0, 0};
    // Each region holds exactly one slot, so run and slot counts rise together, and the call that
    // fills the last entry already returns true.
    EXPECT_EQ(kaslr_clip_immovable({(16 + 64 * i) * MiB, 56 * MiB}, 16 * MiB, 56 * MiB), i + 1 == KASLR_MAX_RUNS);
  }
  EXPECT_TRUE(kaslr_clip_immovable({64 * GiB - GiB, GiB / 2}, 16 * MiB, 56 * MiB));
  EXPECT_EQ(kaslr_run_count, KASLR_MAX_RUNS);
  EXPECT_EQ(kaslr_total_slots, KASLR_MAX_RUNS);
}

TEST_F(Slots, TopOfAddressSpaceDoesNotWrap) {
  kaslr_phys_ceiling = ~0ull;
  // The start is 2^64 - 2 MiB + 1; rounding it up to 2 MiB would wrap to 0 and make low memory
  // look free.
  kaslr_clip_immovable({~0ull - 2 * MiB + 2, 2 * MiB - 2}, 16 * MiB, 56 * MiB);
  EXPECT_TRUE(runs().empty());
  kaslr_1g_pages_reserved = 1;
  kaslr_clip_immovable({0ull - GiB, GiB}, 16 * MiB, 56 * MiB);  // ends exactly at 2^64
  // The reservation does not take this gigabyte: the ceiling of 2^64 - 1 leaves it one byte short.
  ASSERT_EQ(kaslr_run_count, 1u);
  const slot_run &r = kaslr_slot_runs[0];
  EXPECT_EQ(r.base, 0ull - GiB);
  EXPECT_GT(r.count, 400u);
  // At most 485 slots can pass, as 484 * 2 + 56 = 1024 MiB.
  EXPECT_LE((r.count - 1) * 2 * MiB + 56 * MiB, GiB);  // every slot lies inside
}
}  // namespace
