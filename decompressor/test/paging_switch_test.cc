// The paging-depth switch: depth choice, low-memory area, trampoline copy
// and patch, the new top table and the restored area; the trampoline's own
// layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "decompressor/test/paging_test_util.h"

namespace {

constexpr u64 kTablesAt = 0x300000;
constexpr u64 kSpare = 0x400000;
constexpr u64 kBootParams = 0x500000;
constexpr u64 kCmdline = 0x600000;
constexpr u64 kLa57 = 1ull << 12;

class PagingSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    paging_reset();
    low = fake_cpu().map_phys(0, 0x100000);
    fake_cpu().map_phys(kTablesAt, 0x10000);
    fake_cpu().map_phys(kSpare, 0x1000);
    bp = fake_boot_params(kBootParams);
    for (u64 i = 0; i < 0x100000; i++) low[i] = (u8)(i * 7 + 3);
    bios(640, 0x9fc0);
    ram(0, 0x9fc00);
    cpu_with_la57(true);
    fake_cmdline(bp, kCmdline, "console=ttyS0");
  }
  void bios(u16 base_kib, u16 ebda_segment) {
    std::memcpy(low + 0x413, &base_kib, 2);
    std::memcpy(low + 0x40e, &ebda_segment, 2);
  }
  void ram(u64 addr, u64 size, u32 type = E820_TYPE_RAM) {
    bp->e820_table[bp->e820_entries++] = {addr, size, type};
  }
  void cpu_with_la57(bool on) {
    fake_cpu().set_cpuid(0, {7, 0, 0, 0});
    fake_cpu().set_cpuid(7, {0, 0, on ? 1u << 16 : 0, 0}, 0);
  }
  // A chain of tables from `top`, each entry 0 pointing at the next page,
  // ending in a PMD that maps the first 1 GiB with 2 MiB leaves.
  void tables_in_use(u64 top, bool five, u64 lower = kTablesAt + 0x1000) {
    u64 table = top;
    for (int level = five ? 5 : 4; level > 2; level--) {
      std::memset(phys_ptr<u8>(table), 0, 0x1000);
      entry_ref(table, 0) = lower | 0x63;
      entry_ref(table, 7) = 0x7000 | level;  // something to copy
      table = lower;
      lower += 0x1000;
    }
    std::memset(phys_ptr<u8>(table), 0, 0x1000);
    for (unsigned i = 0; i < 512; i++) entry_ref(table, i) = (u64)i << 21 | 0x183;
    fake_cpu().cr3 = top | 0x18;  // with cache-control bits
    if (five) fake_cpu().cr4 |= kLa57;
  }
  std::vector<u8> low_copy(u64 at, u64 size) { return {low + at, low + at + size}; }
  u8 *low;
  boot_params *bp;
};

TEST(Trampoline, LayoutMatchesItsCallers) {
  const u8 *t = level_switch_trampoline;
  EXPECT_EQ(level_switch_code_size(), 0x66u);
  EXPECT_EQ(level_switch_fixup_offset, 0x60u);
  EXPECT_EQ(t[0], 0x41);  // push r15
  EXPECT_EQ(t[1], 0x57);
  EXPECT_EQ(t[0x1d], 0x48);  // return point: shl rbx, 32
  u8 mov_from_cr0[] = {0x0f, 0x20, 0xc0};
  EXPECT_EQ(std::memcmp(t + 0x2f, mov_from_cr0, 3), 0);
  u8 mov_to_cr3[] = {0x0f, 0x22, 0xdf};
  EXPECT_EQ(std::memcmp(t + 0x39, mov_to_cr3, 3), 0);
  EXPECT_EQ(t[0x5f], 0xea);  // far jump
  u32 target;
  u16 selector;
  std::memcpy(&target, t + 0x60, 4);
  std::memcpy(&selector, t + 0x64, 2);
  EXPECT_EQ(target, 0x1du);
  EXPECT_EQ(selector, 0x10);
}

TEST_F(PagingSwitch, ToFiveLevelsThroughTheBiosExampleArea) {
  tables_in_use(kTablesAt, false);
  auto before = low_copy(0x9d000, 0x2000);

  switch_paging_depth(bp, kSpare);

  EXPECT_EQ(trampoline_area, 0x9d000u);
  EXPECT_EQ(paging_doubles().switch_code, 0x9e000u);
  EXPECT_EQ(paging_doubles().switch_table, 0x9d000u);
  const auto &area = paging_doubles().area_at_switch;
  u64 top0;
  std::memcpy(&top0, area.data(), 8);
  EXPECT_EQ(top0, kTablesAt | 0x67);
  EXPECT_TRUE(std::all_of(area.begin() + 8, area.begin() + 0x1000, [](u8 b) { return b == 0; }));
  std::vector<u8> code(level_switch_trampoline, level_switch_trampoline + 0x66);
  u32 patched = 0x9e01d;
  std::memcpy(code.data() + 0x60, &patched, 4);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), area.begin() + 0x1000));
  EXPECT_TRUE(std::all_of(area.begin() + 0x1066, area.end(), [](u8 b) { return b == 0; }));

  EXPECT_EQ(fake_cpu().cr3, kSpare);
  EXPECT_EQ(entry_ref(kSpare, 0), kTablesAt | 0x67);
  EXPECT_EQ(low_copy(0x9d000, 0x2000), before);
  EXPECT_EQ(five_level_paging, 1u);
  EXPECT_EQ(top_level_shift, 48u);
  EXPECT_EQ(p4d_entry_count, 512u);
  EXPECT_EQ(active_boot_params, bp);
}

TEST_F(PagingSwitch, ToFourLevelsCopiesTheFirstP4dTable) {
  fake_cmdline(bp, kCmdline, "console=ttyS0 no5lvl");
  tables_in_use(kTablesAt, true);
  u8 *p4d = phys_ptr<u8>(kTablesAt + 0x1000);
  std::vector<u8> want(p4d, p4d + 0x1000);

  switch_paging_depth(bp, kSpare);

  const auto &area = paging_doubles().area_at_switch;
  EXPECT_TRUE(std::equal(want.begin(), want.end(), area.begin()));
  u8 *spare = phys_ptr<u8>(kSpare);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), spare));
  EXPECT_EQ(fake_cpu().cr3, kSpare);
  EXPECT_EQ(fake_cpu().cr4 & kLa57, 0u);
  EXPECT_EQ(five_level_paging, 0u);
  EXPECT_EQ(top_level_shift, 39u);
  EXPECT_EQ(p4d_entry_count, 1u);
}

struct NoSwitchCase {
  const char *name;
  const char *cmdline;  // null: no command line at all
  bool la57_cpu, five_now;
  u32 five_after;
};

TEST_F(PagingSwitch, NothingHappensWhenTheDepthAlreadyFits) {
  std::vector<NoSwitchCase> cases = {
      {"no command line, LA57 processor", nullptr, true, false, 0},
      {"no5lvl on four levels", "no5lvl", true, false, 0},
      {"processor without LA57", "quiet", false, false, 0},
      {"five levels kept", "quiet", true, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.cmdline) fake_cmdline(bp, kCmdline, c.cmdline);
    else bp->hdr.cmd_line_ptr = 0;
    cpu_with_la57(c.la57_cpu);
    tables_in_use(kTablesAt, c.five_now);
    auto before = low_copy(0, 0x100000);
    u64 cr3 = fake_cpu().cr3;
    switch_paging_depth(bp, kSpare);
    EXPECT_TRUE(paging_doubles().calls.empty());
    EXPECT_EQ(low_copy(0, 0x100000), before);
    EXPECT_EQ(fake_cpu().cr3, cr3);
    EXPECT_EQ(five_level_paging, c.five_after);
    EXPECT_EQ(top_level_shift, c.five_after ? 48u : 39u);
    EXPECT_EQ(active_boot_params, bp);
  }
}

// Before the move nothing maps memory on demand: a command line the tables
// in use do not reach counts as none (four levels), instead of faulting.
TEST_F(PagingSwitch, UnreachableCommandLineCountsAsNone) {
  tables_in_use(kTablesAt, false);
  fake_cmdline(bp, 0x140000000, "console=ttyS0");  // above the mapped gigabyte
  switch_paging_depth(bp, kSpare);
  EXPECT_EQ(five_level_paging, 0u);
  EXPECT_TRUE(paging_doubles().calls.empty());

  // A line that starts mapped but runs into an unmapped page before its NUL.
  SetUp();
  tables_in_use(kTablesAt, false);
  u8 *edge = fake_cpu().map_phys(0x3ffff000, 0x2000);
  std::memset(edge, 'a', 0x2000);
  bp->hdr.cmd_line_ptr = 0x3ffffff0;
  switch_paging_depth(bp, kSpare);
  EXPECT_EQ(five_level_paging, 0u);

  // The same line within the mapped gigabyte: five levels.
  SetUp();
  tables_in_use(kTablesAt, false);
  edge = fake_cpu().map_phys(0x3ffff000, 0x2000);
  std::memset(edge, 'a', 0x2000);
  edge[0xfff] = 0;
  bp->hdr.cmd_line_ptr = 0x3ffffff0;
  switch_paging_depth(bp, kSpare);
  EXPECT_EQ(five_level_paging, 1u);
}

TEST_F(PagingSwitch, SentinelCleansBootParamsFirst) {
  fake_cmdline(bp, kCmdline, "no5lvl");
  tables_in_use(kTablesAt, false);
  reinterpret_cast<u8 *>(bp)[0x1ee] = 0x55;
  bp->sentinel = 1;
  switch_paging_depth(bp, kSpare);
  EXPECT_EQ(reinterpret_cast<u8 *>(bp)[0x1ee], 0);
  EXPECT_EQ(bp->sentinel, 0);
  EXPECT_EQ(bp->hdr.cmd_line_ptr, kCmdline);  // kept
}

struct AreaCase {
  const char *name;
  u16 base_kib, ebda_segment;
  u32 efi_signature;
  std::vector<boot_e820_entry> e820;
  u64 area;
};

TEST_F(PagingSwitch, LowMemoryAreaChoice) {
  std::vector<AreaCase> cases = {
      {"BIOS example", 640, 0x9fc0, 0, {{0, 0x9fc00, 1}}, 0x9d000},
      {"EFI ignores the BIOS data area", 512, 0, EFI_LOADER_SIGNATURE_64, {{0, 0x9fc00, 1}}, 0x9d000},
      {"32-bit EFI too", 512, 0, EFI_LOADER_SIGNATURE_32, {{0, 0x9fc00, 1}}, 0x9d000},
      {"base memory of 512 KiB", 512, 0, 0, {{0, 0x9fc00, 1}}, 0x7e000},
      {"EBDA below the base memory", 640, 0x8000, 0, {{0, 0x9fc00, 1}}, 0x7e000},
      {"implausible base memory", 16, 0, 0, {{0, 0x9fc00, 1}}, 0x9d000},
      {"only RAM too small", 640, 0, 0, {{0x1000, 0x1000, 1}}, 0x9d000},
      {"RAM ends lower", 640, 0, 0, {{0x10000, 0x40000, 1}}, 0x4e000},
      {"reserved entries skipped", 640, 0, 0, {{0x10000, 0x40000, 1}, {0x60000, 0x3fc00, 2}}, 0x4e000},
      {"top piece too small", 640, 0, 0, {{0, 0x30000, 1}, {0x9e000, 0x1000, 1}}, 0x2e000},
      {"RAM below 8 KiB stops the walk", 640, 0, 0, {{0x10000, 0x40000, 1}, {0, 0x1000, 1}}, 0x9d000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    bios(c.base_kib, c.ebda_segment);
    bp->efi_info.efi_loader_signature = c.efi_signature;
    bp->e820_entries = 0;
    for (const auto &e : c.e820) ram(e.addr, e.size, e.type);
    tables_in_use(kTablesAt, false);
    auto before = low_copy(c.area, 0x2000);
    switch_paging_depth(bp, kSpare);
    EXPECT_EQ(trampoline_area, c.area);
    EXPECT_EQ(paging_doubles().switch_code, c.area + 0x1000);
    EXPECT_EQ(low_copy(c.area, 0x2000), before);
  }
}

// e820_entries is the loader's byte: only the 128 entries of the table are
// walked, not what lies after it in boot_params (or beyond the block).
TEST_F(PagingSwitch, AtMost128E820EntriesAreWalked) {
  bp->e820_entries = 0;
  ram(0, 0x60000);
  bp->e820_entries = 255;
  const boot_e820_entry beyond = {0x10000, 0x90000, E820_TYPE_RAM};
  std::memcpy(reinterpret_cast<u8 *>(bp) + offsetof(boot_params, e820_table) + 128 * sizeof beyond, &beyond,
              sizeof beyond);
  tables_in_use(kTablesAt, false);
  switch_paging_depth(bp, kSpare);
  EXPECT_EQ(trampoline_area, 0x5e000u);
}

// The tables in use must survive the zeroing of the area: a top table or a
// lower table in the would-be area moves the area below it.
TEST_F(PagingSwitch, AreaStepsAroundTheTablesInUse) {
  struct Case {
    const char *name;
    u64 top, lower, area;
  } cases[] = {
      {"top table in the area", 0x9e000, kTablesAt + 0x1000, 0x9c000},
      {"PUD table in the area", kTablesAt, 0x9d000, 0x9b000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    tables_in_use(c.top, false, c.lower);
    paging_doubles().guarded = c.top;
    u8 *top = phys_ptr<u8>(c.top);
    std::vector<u8> top_before(top, top + 0x1000);
    u8 *pud = phys_ptr<u8>(c.lower);
    std::vector<u8> pud_before(pud, pud + 0x1000);
    switch_paging_depth(bp, kSpare);
    EXPECT_EQ(trampoline_area, c.area);
    EXPECT_EQ(paging_doubles().guarded_at_switch, top_before);
    EXPECT_TRUE(std::equal(pud_before.begin(), pud_before.end(), pud));
    EXPECT_EQ(entry_ref(kSpare, 0), c.top | 0x67);
  }
}

// The same for a table that maps only the image (its BSS holds the backup
// of the area, its data the GDT): a loader's 4 KiB-page table in the area.
TEST_F(PagingSwitch, AreaStepsAroundTheTablesOfTheImage) {
  constexpr u64 kImage = 0x1000000, kPt = 0x9d000;
  tables_in_use(kTablesAt, false);
  entry_ref(kTablesAt + 0x2000, kImage >> 21) = kPt | 0x63;
  for (unsigned i = 0; i < 512; i++) entry_ref(kPt, i) = (kImage + i * 0x1000) | 0x63;
  paging_doubles().layout = {kImage, kImage + 0x95000, kImage + 0x74000};
  paging_doubles().guarded = kPt;
  u8 *pt = phys_ptr<u8>(kPt);
  std::vector<u8> pt_before(pt, pt + 0x1000);
  switch_paging_depth(bp, kSpare);
  EXPECT_EQ(trampoline_area, kPt - 0x2000);
  EXPECT_EQ(paging_doubles().guarded_at_switch, pt_before);
}

}  // namespace
