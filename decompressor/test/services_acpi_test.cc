// Host tests of the RSDP lookup order and checksums and of the SRAT's
// immovable ranges, with ACPI tables in fake physical memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <boot/efi/efi.h>

#include "decompressor/acpi.h"
#include "decompressor/test/services_test_util.h"

namespace {
// Into memory already mapped.
void put(u64 at, const void *p, size_t n) { std::memcpy(hw_phys(at), p, n); }

// An RSDP at `at` (inside mapped memory); `good36` false spoils the
// extended checksum only.
void make_rsdp(u64 at, u8 revision, u32 rsdt, u64 xsdt, bool good36 = true) {
  u8 r[36] = {};
  std::memcpy(r, "RSD PTR ", 8);
  r[15] = revision;
  std::memcpy(r + 16, &rsdt, 4);
  u32 len = 36;
  std::memcpy(r + 20, &len, 4);
  std::memcpy(r + 24, &xsdt, 8);
  u8 s = 0;
  for (int i = 0; i < 20; i++) s = (u8)(s + r[i]);
  // Byte 8 is still zero while the first 20 bytes are summed, so storing the negated sum makes
  // them add up to 0 modulo 256. This has to come before the second sum, which covers byte 8 as
  // well.
  r[8] = (u8)-s;
  s = 0;
  for (int i = 0; i < 36; i++) s = (u8)(s + r[i]);
  // Byte 32 lies outside the first 20 bytes. Adding 1 here makes the 36-byte sum 1 instead of 0
  // and leaves the short checksum valid.
  r[32] = (u8)(-s + (good36 ? 0 : 1));
  put(at, r, 36);
}

// A table header (signature, length) followed by `entries` of `size` bytes.
void make_sdt(u64 at, const char *sig, std::vector<u64> entries, unsigned size) {
  // The length in the header counts the 36 header bytes too: two entries of 8 bytes give 52. A
  // reader finds the number of entries by working back from it.
  u32 len = 36 + (u32)entries.size() * size;
  u8 *p = phys_area(at, len);
  std::memcpy(p, sig, 4);
  std::memcpy(p + 4, &len, 4);
  // Copies the low `size` bytes of each 64-bit entry, which on a little-endian host is the 32-bit
  // address when `size` is 4. Entries for an RSDT must therefore lie below 4 GiB.
  for (size_t i = 0; i < entries.size(); i++) std::memcpy(p + 36 + i * size, &entries[i], size);
}

// One memory range for make_srat. Bit 1 of `flags` marks it hot-pluggable; the tests also expect a
// range with `flags` 0 to be collected, so bit 0 is not required.
struct Mem {
  u64 base, length;
  u32 flags;
};

void make_srat(u64 at, const std::vector<Mem> &mems, std::vector<u8> tail = {}) {
  // Subtables start at byte 48, after the 36-byte header and 12 reserved bytes. Two ranges without
  // a tail give 48 + 80 = 128 bytes.
  u32 len = 48 + 40 * (u32)mems.size() + (u32)tail.size();
  u8 *p = phys_area(at, len);
  std::memcpy(p, "SRAT", 4);
  std::memcpy(p + 4, &len, 4);
  u8 *e = p + 48;
  for (const Mem &m : mems) {
    // Type 1 with length 40 is a memory affinity entry. A reader steps from one subtable to the
    // next by this length byte.
    e[0] = 1;
    e[1] = 40;
    std::memcpy(e + 8, &m.base, 8);
    std::memcpy(e + 16, &m.length, 8);
    std::memcpy(e + 28, &m.flags, 4);
    e += 40;
  }
  // The data pointer of an empty vector may be null, which memcpy must not be given even for zero
  // bytes.
  if (!tail.empty()) std::memcpy(e, tail.data(), tail.size());
}

// Maps just the low memory that the legacy search looks at: the first page with the EBDA pointer,
// the page at 0x9f000 and the BIOS area. Tests then place RSDPs there and check which address is
// returned.
class Rsdp : public ::testing::Test {
 protected:
  void SetUp() override {
    bp = &fresh_boot_params();
    low = fake_cpu().map_phys(0, 0x1000);
    fake_cpu().map_phys(0x9f000, 0x1000);
    // The 64 bytes past 1 MiB hold the end of a record that starts near the top: one at 0xfffe0 is
    // 36 bytes long and ends at 0x100004.
    bios = fake_cpu().map_phys(0xe0000, 0x20000 + 64);
  }
  // The word at 0x40e is a real-mode segment, so the address is sixteen times its value: 0x9fc0
  // stands for 0x9fc00.
  void ebda(u16 segment) { std::memcpy(low + 0x40e, &segment, 2); }
  boot_params *bp;
  u8 *low, *bios;
};

TEST_F(Rsdp, BootParamsValueWins) {
  fake_cpu().reset();  // nothing mapped: any table access would abort
  bp->acpi_rsdp_addr = 0x12345678;
  EXPECT_EQ(rsdp_lookup(), 0x12345678u);
}

// Both records are valid, so only the search order decides. The first lies 0x20 bytes into the
// EBDA at 0x9fc00, on a 16-byte boundary.
TEST_F(Rsdp, EbdaBeforeBiosArea) {
  ebda(0x9fc0);
  make_rsdp(0x9fc20, 0, 0x1000, 0);
  make_rsdp(0xf0000, 0, 0x2000, 0);
  EXPECT_EQ(rsdp_lookup(), 0x9fc20u);
}

// Segment 0x40 gives address 0x400, where a valid record is waiting, so returning it would show
// that the low segment was accepted. The expected hit at 0xfffe0 also proves that the scan gets
// close to the end of the BIOS area.
TEST_F(Rsdp, LowEbdaSegmentIsNotScanned) {
  ebda(0x40);
  make_rsdp(0x400, 0, 0x1000, 0);
  make_rsdp(0xfffe0, 0, 0x2000, 0);
  EXPECT_EQ(rsdp_lookup(), 0xfffe0u);
}

TEST_F(Rsdp, Checksums) {
  make_rsdp(0xe0010, 0, 0x1000, 0, /*good36=*/false);  // revision 0: 20 bytes suffice
  EXPECT_EQ(rsdp_lookup(), 0xe0010u);
  make_rsdp(0xe0010, 2, 0x1000, 0, false);
  make_rsdp(0xe0020, 2, 0x1000, 0, true);
  EXPECT_EQ(rsdp_lookup(), 0xe0020u);
  // Wipes the signatures of both earlier records, so that the misaligned one is the only candidate
  // left.
  std::memset(bios, 0, 0x40);
  make_rsdp(0xe0018, 0, 0x1000, 0);  // not on a 16-byte boundary
  EXPECT_EQ(rsdp_lookup(), 0u);
}

class EfiRsdp : public Rsdp {
 protected:
  void efi(std::vector<std::pair<efi_guid_t, u64>> tables) {
    bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    bp->efi_info.efi_systab = 0x7ff00000;
    efi_system_table_64_t st{};
    st.nr_tables = tables.size();
    st.tables = 0x7f000000;
    put_new(0x7ff00000, &st, sizeof st);
    std::vector<efi_config_table_64_t> t;
    for (auto &[g, a] : tables) t.push_back({g, a});
    put_new(0x7f000000, t.data(), t.size() * sizeof t[0]);
  }
  void put_new(u64 at, const void *p, size_t n) { std::memcpy(fake_cpu().map_phys(at, n + 1), p, n); }
};

// The ACPI 1.0 entry comes first in the array, so the result shows a preference by GUID and not by
// position.
TEST_F(EfiRsdp, Acpi20BeforeAcpi10) {
  efi({{ACPI_TABLE_GUID, 0x1000}, {ACPI_20_TABLE_GUID, 0x2000}});
  EXPECT_EQ(rsdp_lookup(), 0x2000u);
}

TEST_F(EfiRsdp, OnlyAcpi10) {
  efi({{ACPI_TABLE_GUID, 0x1000}});
  EXPECT_EQ(rsdp_lookup(), 0x1000u);
}

// An ACPI 2.0 entry whose address is 0 counts as absent, and the search goes on to the BIOS area.
TEST_F(EfiRsdp, NeitherFallsBackToBiosScan) {
  efi({{ACPI_20_TABLE_GUID, 0}});
  make_rsdp(0xe0040, 0, 0x1000, 0);
  EXPECT_EQ(rsdp_lookup(), 0xe0040u);
}

// Each death statement runs in a child process, so the parent carries on with its own state. The
// first case has no system table address; the second has a table of zeros.
TEST_F(EfiRsdp, ClaimedEfiWithoutTablesHalts) {
  bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
  EXPECT_DEATH(rsdp_lookup(), "halted");
  bp->efi_info.efi_systab = 0x7ff00000;
  put_new(0x7ff00000, std::vector<u8>(sizeof(efi_system_table_32_t)).data(), sizeof(efi_system_table_32_t));
  EXPECT_DEATH(rsdp_lookup(), "halted");  // configuration-table array at 0
}

// The RSDP offers two roots: the RSDT leads to no SRAT, the XSDT leads to the one at 0x30000. The
// number of ranges thus reveals which root was followed. The null entry at the head of the XSDT
// has to be stepped over to get there.
class Srat : public ::testing::Test {
 protected:
  void SetUp() override {
    bp = &fresh_boot_params();
    fake_cpu().map_phys(0x7000, 64);
    make_rsdp(0x7000, 2, 0x8000, 0x9000);
    make_sdt(0x8000, "RSDT", {0x20000, 0}, 4);        // RSDT -> FACP, SRAT A
    make_sdt(0x9000, "XSDT", {0, 0x20000, 0x30000}, 8);  // XSDT -> FACP, SRAT B
    make_sdt(0x20000, "FACP", {}, 4);
    // The second range is hot-pluggable and the third is empty, which leaves the first and the
    // fourth: a count of 2.
    make_srat(0x30000, {{0, 0x40000000, 0}, {0x40000000, 0x40000000, 2}, {0x80000000, 0, 0},
                        {0x100000000, 0x100000000, 1}});
    bp->acpi_rsdp_addr = 0x7000;
  }
  boot_params *bp;
};

TEST_F(Srat, NonHotPluggableRangesViaXsdt) {
  set_cmdline("quiet");
  ASSERT_EQ(srat_collect_immovable(), 2);
  EXPECT_EQ(immovable_ranges[0].start, 0u);
  EXPECT_EQ(immovable_ranges[0].size, 0x40000000u);
  EXPECT_EQ(immovable_ranges[1].start, 0x100000000u);
  EXPECT_EQ(immovable_ranges[1].size, 0x100000000u);
}

// The XSDT still leads to two ranges, so a count of 1 starting at 0x1000000 can only come from the
// RSDT and its 4-byte entries.
TEST_F(Srat, AcpiRsdtSearchesRsdt) {
  make_sdt(0x8000, "RSDT", {0x40000}, 4);
  make_srat(0x40000, {{0x1000000, 0x1000000, 0}});
  set_cmdline("acpi=rsdt");
  ASSERT_EQ(srat_collect_immovable(), 1);
  EXPECT_EQ(immovable_ranges[0].start, 0x1000000u);
}

TEST_F(Srat, Options) {
  // The counts tell which RSDP was used: 2 for the one in boot_params, 0 for the empty one at
  // 0x7f000. The overlong value has 19 characters; without its last digit it would read 0x7f000
  // and give 0, so the expected 2 means that a cut value is dropped.
  const std::pair<const char *, int> cases[] = {
      {"acpi=off", 0},
      {"acpi=offline", 2},
      {"acpi_rsdp=zz", 2},                  // ignored: boot_params' RSDP is used
      {"acpi_rsdp=0x7000", 2},
      {"acpi_rsdp=0x7f000", 0},             // overrides: nothing there is an SRAT path
      {"acpi_rsdp=0x000000000007f0000", 2},  // cut to 0x7f000 by the buffer: not used
      {"acpi_rsdp=0x8000000000007000", 2},  // not canonical: not used
  };
  for (auto [line, n] : cases) {
    // Called by hand so that each line starts from fresh boot_params and tables, not from what the
    // previous case left.
    SetUp();
    fake_cpu().map_phys(0x7f000, 64);
    make_rsdp(0x7f000, 0, 0, 0);  // an RSDP without tables
    set_cmdline(line);
    EXPECT_EQ(srat_collect_immovable(), n) << line;
  }
}

// The override is read as hexadecimal even without a 0x prefix. With neither option nor
// boot_params value the count is 0, although the tables are still in memory.
TEST_F(Srat, OverrideWithoutBootParamsValue) {
  bp->acpi_rsdp_addr = 0;
  set_cmdline("acpi_rsdp=7000");
  EXPECT_EQ(srat_collect_immovable(), 2);
  set_cmdline("quiet", 0x91000);
  EXPECT_EQ(srat_collect_immovable(), 0);
}

// The tail is a subtable with length 0, over which a walk by length could not advance. The valid
// range before it is given up too, so the result is 0 and not 1.
TEST_F(Srat, ZeroLengthSubtableDropsAll) {
  make_srat(0x30000, {{0, 0x40000000, 0}}, {0, 0, 0, 0});
  set_cmdline("quiet");
  EXPECT_EQ(srat_collect_immovable(), 0);
}

TEST_F(Srat, OnlyHotPluggableOrEmpty) {
  make_srat(0x30000, {{0, 0x40000000, 2}, {0x40000000, 0, 0}});
  set_cmdline("quiet");
  EXPECT_EQ(srat_collect_immovable(), 0);
}

TEST_F(Srat, TooManyRangesMeansNoRestriction) {
  make_sdt(0x9000, "XSDT", {0x100000}, 8);
  // The ranges are identical and still count one by one, so they are not merged. 2048 of them give
  // 0, while 2047 are all reported.
  std::vector<Mem> m(2048, Mem{0x1000000, 0x200000, 0});
  make_srat(0x100000, m);
  set_cmdline("quiet");
  EXPECT_EQ(srat_collect_immovable(), 0);
  m.pop_back();
  make_srat(0x100000, m);
  EXPECT_EQ(srat_collect_immovable(), 2047);
}

// An XSDT of exactly 36 bytes is a header without entries, so there is nothing to search.
TEST_F(Srat, ShortTableOfTables) {
  make_sdt(0x9000, "XSDT", {}, 8);
  set_cmdline("quiet");
  EXPECT_EQ(srat_collect_immovable(), 0);
}
}  // namespace
