// Identity map, page-fault mapper and page-bit changes against fake
// physical memory holding the image's page-table area.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/idt.h"
#include "decompressor/test/paging_test_util.h"

namespace {

// Tests lay out page tables in fake physical memory, call a mapping, fault or page-change routine,
// and read the outcome back with walk(), a software page walk, or by comparing raw table bytes.
// The IdentMap fixture offers two starting states: start_on_head_tables() builds tables inside the
// image and points CR3 at them, while start_foreign() points CR3 elsewhere so that a new top table
// is made. Paging depth and encryption mask are globals, set before either call because set-up
// works from them. KernelIdentMapping keeps the same base but calls the range mapper directly with
// a pool of its own.
constexpr u64 kHead = 0x3000000;
constexpr u64 kTables = 0x4000000;  // head_page_tables: 33 pages
constexpr u64 kImageEnd = kTables + 0x21000;
constexpr u64 kForeignTop = 0x100000;
constexpr u64 kBootParams = 0x7000;
constexpr u64 kGiB = 0x40000000, kMiB2 = 0x200000;
constexpr u64 kBit58 = 1ull << 58;

// The 32-bit head's tables: PML4, PDPT and four PDs mapping 4 GiB.
void build_head_tables() {
  entry_ref(kTables, 0) = (kTables + 0x1000) | 0x7;
  for (unsigned i = 0; i < 4; i++) entry_ref(kTables + 0x1000, i) = (kTables + 0x2000 + i * 0x1000) | 0x7;
  // The index runs past 511 because the four PDs are adjacent: entry 512 is the first of the PD at
  // kTables + 0x3000 and maps 0x40000000. The flags 0x183 lack the accessed and dirty bits of the
  // mapper's 0x1e3, so an old leaf can be told from a new one.
  for (unsigned i = 0; i < 2048; i++) entry_ref(kTables + 0x2000, i) = (u64)i * kMiB2 | 0x183;
}

// Copies the bytes, so comparing two snapshots shows whether the live tables changed in between.
std::vector<u8> snapshot(u64 phys, u64 size) {
  u8 *p = phys_ptr<u8>(phys);
  return {p, p + size};
}

class IdentMap : public ::testing::Test {
 protected:
  // The reset has to come first, since it also clears the layout and the fake memory that the
  // following lines fill in.
  void SetUp() override {
    paging_reset();
    paging_doubles().layout = {kHead, kImageEnd, kTables};
    fake_cpu().map_phys(kTables, kImageEnd - kTables);
    fake_cpu().map_phys(kForeignTop, 0x1000);
    bp = fake_boot_params(kBootParams);
  }
  // Four or five levels, as the paging switch would have left them.
  void use_five_levels() {
    // These three values must agree with each other, and walk() also takes its starting level from
    // five_level_paging. paging_reset() puts four levels back, so call this after it.
    five_level_paging = 1;
    top_level_shift = 48;
    p4d_entry_count = 512;
  }
  // A fresh identity map in the whole pool (CR3 held foreign tables).
  void start_foreign() {
    fake_cpu().cr3 = kForeignTop;
    setup_identity_paging(bp);
  }
  void start_on_head_tables() {
    build_head_tables();
    fake_cpu().cr3 = kTables;
    setup_identity_paging(bp);
  }
  // A data page the touch in change_page_bits can read.
  void data_page(u64 pa) { fake_cpu().map_phys(pa, 0x1000); }
  boot_params *bp;
};

TEST_F(IdentMap, HeadTablesStayInUseAndLowRangesCostNothing) {
  fake_cmdline(bp, 0x90000, "console=ttyS0");
  // setup_data: one node below 4 GiB, one above it.
  u8 *n1 = fake_cpu().map_phys(0x95000, 0x100);
  u8 *n2 = fake_cpu().map_phys(0x140005000, 0x100);
  u64 next = 0x140005000;
  std::memcpy(n1, &next, 8);
  u32 len = 0x20;
  // A node starts with an 8-byte next pointer and a 4-byte type, which puts its length at offset
  // 12.
  std::memcpy(n1 + 12, &len, 4);
  std::memcpy(n2 + 12, &len, 4);
  bp->hdr.setup_data = 0x95000;
  build_head_tables();
  fake_cpu().cr3 = kTables;
  // The PDPT at kTables + 0x1000 is left out of both snapshots because it does change: 0x140005000
  // lies in gigabyte 5, so PDPT entry 5 gets linked to the new PD.
  auto pds = snapshot(kTables + 0x2000, 0x4000);
  auto pml4 = snapshot(kTables, 0x1000);

  setup_identity_paging(bp);

  EXPECT_EQ(identmap_top, kTables);
  EXPECT_EQ(identmap_pool.base, kTables + 0x6000);
  EXPECT_EQ(identmap_pool.size, 0x1a000u);
  EXPECT_EQ(identmap_pool.used, 0x1000u);  // one PD for the node above 4 GiB
  EXPECT_EQ(snapshot(kTables + 0x2000, 0x4000), pds);
  EXPECT_EQ(snapshot(kTables, 0x1000), pml4);
  Leaf high = walk(kTables, 0x140005000);
  ASSERT_TRUE(high.mapped);
  EXPECT_EQ(high.size, kMiB2);
  EXPECT_EQ(high.entry, 0x140000000 | 0x1e3);
  EXPECT_FALSE(walk(kTables, 0x140200000).mapped);
  EXPECT_EQ(active_boot_params, bp);
  std::vector<std::string> want = {"cc_blob:4000000 cr3:4000000", "refuse cr3:4000000"};
  EXPECT_EQ(paging_doubles().calls, want);
  EXPECT_EQ(fake_cpu().cr3_writes, std::vector<u64>{kTables});
}

// A setup_data list that points back at itself ends the walk, it does not
// hang the boot.
TEST_F(IdentMap, CyclicSetupDataListEnds) {
  fake_cmdline(bp, 0x90000, "quiet");
  u8 *node = fake_cpu().map_phys(0x95000, 0x100);
  u64 self = 0x95000;
  std::memcpy(node, &self, 8);
  bp->hdr.setup_data = 0x95000;
  start_on_head_tables();
  // The node lies below 4 GiB, which the head tables already map, so following the list costs no
  // table page.
  EXPECT_EQ(identmap_pool.used, 0u);
  EXPECT_EQ(fake_cpu().cr3_writes, std::vector<u64>{kTables});
}

TEST_F(IdentMap, ForeignTablesGiveWayToAnEmptyTopInThePool) {
  entry_ref(kForeignTop, 0) = 0x123000 | 0x63;  // not carried over
  fake_cmdline(bp, 0x90000, "quiet");
  start_foreign();

  EXPECT_EQ(identmap_top, kTables);
  EXPECT_EQ(identmap_pool.base, kTables);
  // 32 of the 33 pages: the last one, at kTables + 0x20000, stays outside the pool. It is the
  // spare page that serves as top table in the five-level test.
  EXPECT_EQ(identmap_pool.size, 0x20000u);
  // Three pages are enough because image, boot parameters and command line all lie in the first
  // gigabyte and share one PMD.
  EXPECT_EQ(identmap_pool.used, 0x3000u);  // top, PUD, PMD
  for (u64 va : {kHead, kImageEnd - 1, kBootParams, (u64)0x90000}) {
    Leaf l = walk(kTables, va);
    EXPECT_TRUE(l.mapped) << std::hex << va;
    EXPECT_EQ(l.phys, va);
    EXPECT_EQ(l.entry & 0xfff, 0x1e3u);
  }
  EXPECT_FALSE(walk(kTables, kImageEnd + kMiB2).mapped);
  // The gap between the low 2 MiB region, which holds boot parameters and command line, and the
  // image must stay unmapped; only requested regions get a leaf.
  EXPECT_FALSE(walk(kTables, 0x200000).mapped);
  EXPECT_TRUE(entry_ref(kTables, 0) & kBit58);
  // Strips the flags and bit 58 from the entry. The mask keeps 32-bit addresses only, which
  // suffices for a pool near 0x4000000.
  u64 pud = entry_ref(kTables, 0) & 0xfffff000;
  EXPECT_FALSE(entry_ref(pud, 0) & kBit58);
  EXPECT_EQ(entry_ref(pud, 0) & 0xfff, 0x63u);
  EXPECT_EQ(fake_cpu().cr3, kTables);
}

TEST_F(IdentMap, FiveLevelsOverTheHeadTablesKeepTheSparePageAsTop) {
  use_five_levels();
  build_head_tables();
  const u64 spare = kImageEnd - 0x1000;
  entry_ref(spare, 0) = kTables | 0x67;
  fake_cpu().cr3 = spare;
  setup_identity_paging(bp);
  EXPECT_EQ(identmap_top, spare);
  EXPECT_EQ(identmap_pool.base, kTables + 0x6000);
  // The spare top reaches the head tables through entry 0, and those cover everything set-up
  // needs, so nothing is allocated.
  EXPECT_EQ(identmap_pool.used, 0u);
  EXPECT_TRUE(walk(spare, kHead).mapped);
}

TEST_F(IdentMap, EncryptionBitGoesIntoEveryNewEntryButNotIntoAddresses) {
  encryption_bit_mask = 1ull << 47;
  start_foreign();
  // Bit 47 falls within the address bits of an entry. Left in this mask, it would be taken as part
  // of the address of the next table.
  EXPECT_EQ(pte_address_bits, 0x000fffffffffffffull & ~(1ull << 47));
  Leaf l = walk(kTables, kHead);
  ASSERT_TRUE(l.mapped);
  EXPECT_EQ(l.entry, kHead | 0x1e3 | 1ull << 47);
  EXPECT_EQ(entry_ref(kTables, 0) & (1ull << 47 | kBit58 | 0xfff), 1ull << 47 | kBit58 | 0x63);
}

TEST_F(IdentMap, PoolExhaustionIsFatal) {
  start_foreign();
  identmap_pool.used = identmap_pool.size;
  // 0x7000000000 is gigabyte 448 of the first 512, so the PUD table exists but its entry is empty,
  // and the missing PMD page is what fails. The parentheses are escaped because the message is
  // matched as a regular expression.
  EXPECT_DEATH(identmap_add_range(0x7000000000, 0x7000000001), "Error: kernel_ident_mapping_init\\(\\) failed");
}

// kernel_ident_mapping_init on its own, with a private pool.
class KernelIdentMapping : public IdentMap {
 protected:
  void SetUp() override {
    IdentMap::SetUp();
    fake_cpu().map_phys(kPool, 64 * 0x1000);
    // The top table is passed in by the caller and does not count as taken, so the pool starts one
    // page after it.
    pool = {kPool + 0x1000, 63 * 0x1000, 0};  // first page: the top table
    info = {};
    info.alloc_pgt_page = identmap_take_page;
    info.context = &pool;
    info.page_flag = 0x1e3;
    info.kernpg_flag = 0x63;
  }
  static constexpr u64 kPool = 0x8000000;
  pgtable_pool pool;
  x86_mapping_info info;
};

struct RangeCase {
  const char *name;
  bool five;
  u64 start, end;
  u64 pages;                // table pages taken
  std::vector<u64> mapped;  // 2 MiB regions expected (their start)
  std::vector<u64> unmapped;
};

TEST_F(KernelIdentMapping, RangesAcrossBoundaries) {
  const u64 t512 = 1ull << 39, t256 = 1ull << 48;
  // The page counts exclude the top table. One byte needs a PUD and a PMD table; crossing 1 GiB
  // adds a second PMD, crossing 512 GiB doubles both to 4, and crossing 256 TiB takes two each of
  // P4D, PUD and PMD, which is 6.
  std::vector<RangeCase> cases = {
      {"one byte", false, 0x12345, 0x12346, 2, {0}, {kMiB2}},
      {"across 2 MiB", false, 0x1ff000, 0x201000, 2, {0, kMiB2}, {2 * kMiB2}},
      {"across 1 GiB", false, kGiB - 0x1000, kGiB + 0x1000, 3, {kGiB - kMiB2, kGiB}, {kGiB - 2 * kMiB2, kGiB + kMiB2}},
      {"across 512 GiB", false, t512 - 0x1000, t512 + 0x1000, 4, {t512 - kMiB2, t512}, {t512 + kMiB2}},
      {"across 256 TiB, five levels", true, t256 - 0x1000, t256 + 0x1000, 6, {t256 - kMiB2, t256}, {t256 + kMiB2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    paging_reset();
    fake_cpu().map_phys(kPool, 64 * 0x1000);
    // paging_reset() wipes the fake memory and the depth but does not know this private pool, so
    // its fill level is rewound by hand.
    pool.used = 0;
    if (c.five) use_five_levels();
    ASSERT_EQ(kernel_ident_mapping_init(&info, kPool, c.start, c.end), 0);
    EXPECT_EQ(pool.used, c.pages * 0x1000);
    for (u64 va : c.mapped) {
      Leaf l = walk(kPool, va + 0x1234);
      ASSERT_TRUE(l.mapped) << std::hex << va;
      EXPECT_EQ(l.size, kMiB2);
      EXPECT_EQ(l.entry, va | 0x1e3);
    }
    for (u64 va : c.unmapped) EXPECT_FALSE(walk(kPool, va).mapped) << std::hex << va;
    // Top-level and P4D entries carry bit 58, PUD entries do not.
    u64 top = entry_ref(kPool, (c.start >> top_level_shift) & 511);
    EXPECT_TRUE(top & kBit58);
    // Mapping the same range again takes nothing and changes nothing.
    auto before = snapshot(kPool, 64 * 0x1000);
    ASSERT_EQ(kernel_ident_mapping_init(&info, kPool, c.start, c.end), 0);
    EXPECT_EQ(pool.used, c.pages * 0x1000);
    EXPECT_EQ(snapshot(kPool, 64 * 0x1000), before);
  }
}

TEST_F(KernelIdentMapping, ExistingEntriesAndTheirFlagsWin) {
  encryption_bit_mask = 1ull << 51;
  pte_address_bits &= ~encryption_bit_mask;  // as setup_identity_paging leaves it
  info.page_flag = 0x1e3 | encryption_bit_mask;
  info.kernpg_flag = 0;  // filled in by the routine
  ASSERT_EQ(kernel_ident_mapping_init(&info, kPool, 0, kMiB2), 0);
  // Keeps address bits 12 to 35 only, which drops the flags, bit 58 and the encryption bit at 51.
  u64 pud_table = entry_ref(kPool, 0) & 0xffffff000;
  u64 pmd_table = entry_ref(pud_table, 0) & 0xffffff000;
  EXPECT_EQ(info.kernpg_flag, 0x63 | encryption_bit_mask);
  entry_ref(pmd_table, 1) = kMiB2 | 0x183;  // a plain mapping, no encryption bit
  ASSERT_EQ(kernel_ident_mapping_init(&info, kPool, 0, 3 * kMiB2), 0);
  EXPECT_EQ(entry_ref(pmd_table, 0), 0 | info.page_flag);
  EXPECT_EQ(entry_ref(pmd_table, 1), kMiB2 | 0x183);
  EXPECT_EQ(entry_ref(pmd_table, 2), 2 * kMiB2 | info.page_flag);
}

TEST_F(KernelIdentMapping, OutOfPagesLinksNoHalfFilledTable) {
  pool.size = 0x1000;  // room for the PUD, not for the PMD
  EXPECT_EQ(kernel_ident_mapping_init(&info, kPool, 0, kMiB2), IDENTMAP_ENOMEM);
  // The PUD page was taken before the PMD allocation failed, yet the top entry is still zero: a
  // table may be linked only once the levels below it are complete.
  EXPECT_EQ(entry_ref(kPool, 0), 0u);
}

TEST_F(KernelIdentMapping, GigabyteLeavesWhenAllowed) {
  info.direct_gbpages = true;
  // The range covers gigabytes 1 and 2 in full and only 2 MiB of gigabyte 3, so the first two
  // become leaves and the third needs a PMD table.
  ASSERT_EQ(kernel_ident_mapping_init(&info, kPool, kGiB, 3 * kGiB + kMiB2), 0);
  u64 pud_table = entry_ref(kPool, 0) & 0xffffff000;
  EXPECT_EQ(entry_ref(pud_table, 1), kGiB | 0x1e3);
  EXPECT_EQ(entry_ref(pud_table, 2), 2 * kGiB | 0x1e3);
  EXPECT_EQ(entry_ref(pud_table, 3) & 0x80, 0u);  // partial gigabyte: a PMD table
  EXPECT_EQ(pool.used, 2 * 0x1000u);
  EXPECT_EQ(walk(kPool, 3 * kGiB).size, kMiB2);
}

TEST_F(IdentMap, WriteFaultMapsTheSurroundingRegionAndResumes) {
  start_foreign();
  const u64 b = 5 * kGiB;
  fake_cpu().cr2 = b + 0x12345;
  pt_regs regs{};
  // Error code 0x2 is a write by the kernel to a page that is not present, the one kind of fault
  // these tests expect to be resolved by mapping.
  page_fault_mapper(&regs, 0x2);
  Leaf l = walk(identmap_top, b + 0x12345);
  ASSERT_TRUE(l.mapped);
  EXPECT_EQ(l.entry, b | 0x1e3);
  EXPECT_FALSE(walk(identmap_top, b + kMiB2).mapped);
  EXPECT_FALSE(walk(identmap_top, b - 1).mapped);
  EXPECT_TRUE(serial_capture().empty());
}

TEST_F(IdentMap, UnexpectedFaultsAreReportedAndStop) {
  start_foreign();
  fake_cpu().cr2 = 5 * kGiB + 0x12345;
  pt_regs regs{};
  regs.ip = kHead + 0x1234;
  // Bit 0 means the page was present, bit 2 a user-mode access and bit 3 a reserved bit set in an
  // entry. 0x3 shows that a write is refused too when the page was present.
  for (u64 code : {0x1ull, 0x3ull, 0x4ull, 0x8ull}) {
    char want[256];
    std::snprintf(want, sizeof want,
                  "Unexpected page-fault:\nError Code: %016llx\nCR2: 0x0000000140012345\n"
                  "RIP relative to _head: 0x0000000000001234\n\n\nStopping.\n\n\n -- System halted",
                  (unsigned long long)code);
    EXPECT_DEATH(page_fault_mapper(&regs, code), want);
  }
}

TEST_F(IdentMap, FaultOnTheGhcbPageIsReported) {
  start_foreign();
  paging_doubles().ghcb_page = 0x4005000;
  fake_cpu().cr2 = 0x4005010;
  pt_regs regs{};
  regs.ip = kHead + 0x10;
  // The code is the same 0x2 that otherwise leads to a new mapping, so the GHCB test has to take
  // precedence over it.
  EXPECT_DEATH(page_fault_mapper(&regs, 0x2), "Page-fault on GHCB page:\nError Code: 0000000000000002\nCR2: 0x0000000004005010");
}

TEST_F(IdentMap, AbsentPageSplitsOneLeafAndChangesOnlyItsEntry) {
  start_on_head_tables();
  const u64 a = 0x2345000, region = 0x2200000;
  data_page(a);
  data_page(a + 0x1000);
  std::vector<Leaf> before;
  for (u64 i = 0; i < 512; i++) before.push_back(walk(identmap_top, region + i * 0x1000));
  u64 used = identmap_pool.used;
  fake_cpu().cr3_writes.clear();

  ASSERT_EQ(page_make_absent(a), 0);

  EXPECT_EQ(identmap_pool.used, used + 0x1000);
  for (u64 i = 0; i < 512; i++) {
    u64 va = region + i * 0x1000;
    Leaf l = walk(identmap_top, va);
    if (va == a) {
      EXPECT_FALSE(l.mapped);
      // Clears present (0x1) and large (0x80) from 0x1e3, leaving 0x162. The address stays in the
      // entry although the page is gone.
      EXPECT_EQ(l.entry, a | (0x1e3 & ~0x81ull));
      continue;
    }
    ASSERT_TRUE(l.mapped) << std::hex << va;
    EXPECT_EQ(l.size, 0x1000u);
    EXPECT_EQ(l.phys, before[i].phys);
    // 0x163 is 0x1e3 without the large bit, which has another meaning in a 4 KiB entry.
    EXPECT_EQ(l.entry & 0xfff, 0x163u);
  }
  // Cache flushes and page-state calls belong to encryption changes; clearing the present bit
  // needs neither.
  EXPECT_TRUE(fake_cpu().clflush_log.empty());
  EXPECT_EQ(fake_cpu().mfence_count, 0u);
  EXPECT_TRUE(paging_doubles().calls.size() == 2);  // only set-up's calls
  EXPECT_EQ(fake_cpu().cr3_writes, (std::vector<u64>{kTables, kTables}));  // after the split, after the change
  // The table now exists: a second change takes no page.
  ASSERT_EQ(page_make_absent(a + 0x1000), 0);
  EXPECT_EQ(identmap_pool.used, used + 0x1000);
}

TEST_F(IdentMap, EncryptionChangesFlushAndConvertAroundTheEntry) {
  const u64 c = 1ull << 51;
  encryption_bit_mask = c;
  start_foreign();
  const u64 a = kHead + 0x7000;
  data_page(a);
  // Only the call log is cleared. entry_at_call needs no clearing, since set-up adds nothing to
  // it, so its index 0 belongs to the first change below.
  paging_doubles().calls.clear();

  ASSERT_EQ(page_make_unencrypted(a), 0);
  ASSERT_EQ(fake_cpu().clflush_log.size(), 64u);
  EXPECT_EQ(fake_cpu().clflush_log.front(), a);
  // 64 cache lines of 64 bytes cover the page, and the last one starts at 0xfc0.
  EXPECT_EQ(fake_cpu().clflush_log.back(), a + 0xfc0);
  EXPECT_EQ(fake_cpu().mfence_count, 1u);
  ASSERT_EQ(paging_doubles().calls, std::vector<std::string>{"shared:3007000"});
  EXPECT_TRUE(paging_doubles().entry_at_call[0] & c);  // still encrypted when shared
  EXPECT_FALSE(walk(identmap_top, a).entry & c);

  ASSERT_EQ(page_make_encrypted(a), 0);
  EXPECT_EQ(fake_cpu().clflush_log.size(), 128u);
  ASSERT_EQ(paging_doubles().calls.size(), 2u);
  EXPECT_EQ(paging_doubles().calls[1], "private:3007000");
  EXPECT_TRUE(paging_doubles().entry_at_call[1] & c);  // already encrypted when made private
  EXPECT_TRUE(walk(identmap_top, a + 0x1000).entry & c);
}

// With the top level indexed, a page above 512 GiB (four levels) or 256 TiB
// (five) is changed in its own entry, not in the one of the same offset in
// the first block.
TEST_F(IdentMap, ChangesIndexTheTopLevel) {
  for (bool five : {false, true}) {
    SCOPED_TRACE(five ? "five levels" : "four levels");
    SetUp();
    if (five) use_five_levels();
    start_foreign();
    // The two addresses differ only in their top-level index: 0x5000 and 0x8000005000 with four
    // levels. Ignoring that index would change the low page instead.
    const u64 low = 0x5000, high = low + (1ull << (five ? 48 : 39));
    data_page(low);
    data_page(high);
    identmap_add_range(low, low + 1);
    identmap_add_range(high, high + 1);
    ASSERT_EQ(page_make_absent(high), 0);
    EXPECT_FALSE(walk(identmap_top, high).mapped);
    Leaf l = walk(identmap_top, low);
    EXPECT_TRUE(l.mapped);
    EXPECT_EQ(l.size, kMiB2);
  }
}

TEST_F(IdentMap, UnreachablePagesAreRefused) {
  start_on_head_tables();
  // A 1 GiB leaf at PDPT[5]; an unmapped address; an address beyond four levels.
  entry_ref(kTables + 0x1000, 5) = 5 * kGiB | 0x183;
  data_page(5 * kGiB + 0x3000);
  data_page(0x7000000000);
  data_page(1ull << 48);
  auto tables = snapshot(kTables, 0x21000);
  EXPECT_EQ(page_make_absent(5 * kGiB + 0x3000), IDENTMAP_EINVAL);
  EXPECT_EQ(page_make_absent(0x7000000000), IDENTMAP_EINVAL);
  // With four levels, bit 48 is above the top index, so this address would wrap to entry 0 and
  // alias address 0 if it were not refused.
  EXPECT_EQ(page_make_absent(1ull << 48), IDENTMAP_EINVAL);
  EXPECT_EQ(snapshot(kTables, 0x21000), tables);
}

TEST_F(IdentMap, SplitWithoutPoolPageFailsAndKeepsTheLeaf) {
  start_on_head_tables();
  data_page(0x2345000);
  // Marks the pool as full, so the split cannot get its 4 KiB table. The large leaf must then stay
  // in place, or the whole region would lose its mapping.
  identmap_pool.used = identmap_pool.size;
  EXPECT_EQ(page_make_absent(0x2345000), IDENTMAP_ENOMEM);
  Leaf l = walk(identmap_top, 0x2345000);
  EXPECT_TRUE(l.mapped);
  EXPECT_EQ(l.size, kMiB2);
}

}  // namespace
