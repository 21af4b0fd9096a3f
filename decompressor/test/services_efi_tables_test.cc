// Host tests of the EFI table lookups through boot_params, for both firmware
// layouts, with the tables in fake physical memory.
#include <gtest/gtest.h>

#include <cstring>

#include "decompressor/efi_tables.h"
#include "decompressor/test/services_test_util.h"

namespace {
constexpr u64 SYSTAB = 0x7ff00000;
// The two GUIDs differ only in their last byte, so a comparison that stops early would confuse
// them.
constexpr efi_guid_t GUID_A = efi_guid(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr efi_guid_t GUID_B = efi_guid(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 9);

// Maps exactly the size of the value, so a read past it leaves this mapping. For an array argument
// T is the whole array type, and all its elements are placed.
template <typename T>
T *place(u64 at, const T &v) {
  T *p = reinterpret_cast<T *>(fake_cpu().map_phys(at, sizeof(T)));
  std::memcpy(p, &v, sizeof v);
  return p;
}

// efi64 publishes a system table with a configuration array, and efi_node adds a setup_data node
// that may name another array. Giving the two different addresses lets a test tell which source
// was taken.
class EfiTables : public ::testing::Test {
 protected:
  void SetUp() override { bp = &fresh_boot_params(); }
  void efi64(u64 tables, u32 count) {
    bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    bp->efi_info.efi_systab = (u32)SYSTAB;
    efi_system_table_64_t st{};
    // With a count of 7 the field holds 0xabcd00000007, and the lookup has to report 7.
    st.nr_tables = 0xabcd00000000ull | count;  // only the low half counts
    st.tables = tables;
    place(SYSTAB, st);
  }
  // The node is a 16-byte header (next address, type, length) followed directly by the payload.
  // `next` is a physical address, and 0 ends the list.
  void efi_node(u64 at, u64 next, u64 tables) {
    u8 *n = fake_cpu().map_phys(at, 16 + sizeof(efi_setup_data));
    setup_data h{next, SD_EFI, sizeof(efi_setup_data)};
    std::memcpy(n, &h, 16);
    efi_setup_data d{};
    d.tables = tables;
    std::memcpy(n + 16, &d, sizeof d);
  }
  boot_params *bp;
};

TEST_F(EfiTables, Kind) {
  // The result is 0 for the 64-bit layout, 1 for the 32-bit one and 2 for neither. All four
  // signature bytes count, as "EL63" shows.
  const std::pair<const char *, int> cases[] = {{"EL64", 0}, {"EL32", 1}, {"EL63", 2}, {"\0\0\0\0", 2}};
  for (auto [sig, kind] : cases) {
    std::memcpy(&bp->efi_info.efi_loader_signature, sig, 4);
    EXPECT_EQ(bootparams_efi_kind(bp), kind) << sig;
  }
}

TEST_F(EfiTables, SystabFromBothHalves) {
  bp->efi_info.efi_systab = 0x1000;
  bp->efi_info.efi_systab_hi = 2;
  EXPECT_EQ(bootparams_efi_systab(bp), 0x200001000ull);
}

// The two outputs have different sources: the address comes from the setup_data node, the count of
// 7 still from the system table.
TEST_F(EfiTables, SetupDataArrayWins) {
  efi64(0x7f000000, 7);
  bp->hdr.setup_data = 0x60000;
  efi_node(0x60000, 0, 0x7e000000);
  u64 addr;
  u32 count;
  ASSERT_EQ(bootparams_efi_config_tables(bp, &addr, &count), 0);
  EXPECT_EQ(addr, 0x7e000000u);
  EXPECT_EQ(count, 7u);
}

// The first node holds a zero address. The search does not go on to the second node but falls back
// to the array in the system table.
TEST_F(EfiTables, FirstEfiNodeDecidesEvenWhenZero) {
  efi64(0x7f000000, 3);
  bp->hdr.setup_data = 0x60000;
  efi_node(0x60000, 0x61000, 0);
  efi_node(0x61000, 0, 0x7e000000);
  u64 addr;
  u32 count;
  ASSERT_EQ(bootparams_efi_config_tables(bp, &addr, &count), 0);
  EXPECT_EQ(addr, 0x7f000000u);
}

TEST_F(EfiTables, CyclicSetupDataListEnds) {
  efi64(0x7f000000, 3);
  bp->hdr.setup_data = 0x60000;
  u8 *n = fake_cpu().map_phys(0x60000, 16);
  // The node points to itself and is not of the EFI type, so neither a match nor a zero address
  // ends the walk. It needs a bound of its own, after which the system table's array is used.
  setup_data h{0x60000, SD_PCI_ROM, 0};
  std::memcpy(n, &h, 16);
  u64 addr;
  u32 count;
  ASSERT_EQ(bootparams_efi_config_tables(bp, &addr, &count), 0);
  EXPECT_EQ(addr, 0x7f000000u);
}

TEST_F(EfiTables, Errors) {
  u64 addr = 1;
  u32 count = 1;
  EXPECT_EQ(bootparams_efi_config_tables(bp, &addr, &count), -22);  // no EFI, no system table
  bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
  EXPECT_EQ(bootparams_efi_config_tables(bp, &addr, &count), -22);  // no system table
  // From here the EFI data is complete, so each following failure has one cause: a null output
  // pointer, then the wrong signature. The outputs must still hold 1 at the end.
  efi64(0x7f000000, 3);
  EXPECT_EQ(bootparams_efi_config_tables(bp, nullptr, &count), -22);
  EXPECT_EQ(bootparams_efi_config_tables(bp, &addr, nullptr), -22);
  bp->efi_info.efi_loader_signature = 0x33364c45;  // "EL63"
  EXPECT_EQ(bootparams_efi_config_tables(bp, &addr, &count), -22);
  EXPECT_EQ(addr, 1u);
  EXPECT_EQ(count, 1u);
}

// Of two entries with the same GUID the first one wins, giving 0x2000. An unknown GUID, a count of
// 0 and a signature that names neither layout each give 0.
TEST_F(EfiTables, Lookup64) {
  efi_config_table_64_t t[3] = {{GUID_B, 0x1000}, {GUID_A, 0x2000}, {GUID_A, 0x3000}};
  efi64(0x7f000000, 3);
  place(0x7f000000, t);
  u64 addr;
  u32 count;
  ASSERT_EQ(bootparams_efi_config_tables(bp, &addr, &count), 0);
  EXPECT_EQ(efi_config_lookup(bp, addr, count, GUID_A), 0x2000u);
  EXPECT_EQ(efi_config_lookup(bp, addr, count, ACPI_20_TABLE_GUID), 0u);
  EXPECT_EQ(efi_config_lookup(bp, addr, 0, GUID_B), 0u);
  bp->efi_info.efi_loader_signature = 0;
  EXPECT_EQ(efi_config_lookup(bp, addr, count, GUID_B), 0u);
}

TEST_F(EfiTables, Lookup32) {
  bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
  bp->efi_info.efi_systab = (u32)SYSTAB;
  efi_system_table_32_t st{};
  st.nr_tables = 2;
  st.tables = 0x7f000000;
  place(SYSTAB, st);
  // The second address has its top bit set, so the lookup must widen it with zeros; sign extension
  // would fill the upper half with ones.
  efi_config_table_32_t t[2] = {{GUID_B, 0x1000}, {GUID_A, 0xfeedf00d}};
  place(0x7f000000, t);
  u64 addr;
  u32 count;
  ASSERT_EQ(bootparams_efi_config_tables(bp, &addr, &count), 0);
  EXPECT_EQ(addr, 0x7f000000u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(efi_config_lookup(bp, addr, count, GUID_A), 0xfeedf00du);
}
}  // namespace
