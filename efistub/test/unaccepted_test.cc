// Unaccepted-memory bitmap: the bit routines exhaustively on small bitmaps
// allocated at exactly their size (ASan catches any byte past the end), and
// on-demand acceptance of ranges that start and end inside units.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "coco/accept.h"
#include "efistub/unaccepted.h"
#include "fakes/cpu/fake_cpu.h"
#include "fakes/tdx/fake_tdx.h"

namespace {

// Checks the bit routines against a plain per-bit model and then the on-demand acceptance built on
// them. The Bitmap tests walk through small sizes, offsets and counts and compare all bits,
// including those outside the changed range. The OnDemand fixture builds a table for 24 units of 2
// MiB, publishes it in the global acceptance_table and makes the fake CPU report TDX, so accepted
// ranges appear as requests in the fake TDX. Its tests compare those requests and the bits left in
// the bitmap.
bool model_bit(const std::vector<bool> &m, u64 i) { return m[i]; }

TEST(Bitmap, RoutinesMatchAModelOnEveryShape) {
  // Sizes from 1 to 17 bytes lie below, at and above one and two 64-bit words, where a word-wise
  // routine would run past the end.
  for (u32 bytes = 1; bytes <= 17; bytes++) {
    const u32 bits = bytes * 8;
    for (u32 first = 0; first <= bits; first++) {
      // Counts up to 20 are all tried, which covers ranges inside one byte and across several;
      // beyond that steps of 7 keep the run short.
      for (u32 count = 0; first + count <= bits; count += (count < 20 ? 1 : 7)) {
        for (int setting = 0; setting < 2; setting++) {
          std::unique_ptr<u8[]> bm(new u8[bytes]);  // exactly `bytes`: ASan guards the end
          // Starts with the opposite of the value to be written, so both a missed bit and a stray
          // one differ from the model.
          std::memset(bm.get(), setting ? 0x00 : 0xff, bytes);
          std::vector<bool> model(bits, !setting);
          if (setting)
            set_bit_range(bm.get(), first, count);
          else
            clear_bit_range(bm.get(), first, count);
          for (u32 i = first; i < first + count; i++) model[i] = setting;
          for (u32 i = 0; i < bits; i++)
            ASSERT_EQ((bm[i / 8] >> (i % 8)) & 1, model_bit(model, i) ? 1 : 0)
                << bytes << " bytes, first " << first << " count " << count;
        }
      }
    }
    // Scans from every offset against the model, on a fixed pattern.
    std::unique_ptr<u8[]> bm(new u8[bytes]);
    for (u32 i = 0; i < bytes; i++) bm[i] = (u8)(0x5a ^ (i * 37));
    // The size is in bits and need not end on a byte: the first byte is 0x5a with bit 3 set, yet
    // with size 3 a scan from bit 2 must answer 3, not found.
    for (u64 size = 0; size <= bits; size++) {
      // Goes one past the size, where the scan must return the size and not the offset.
      for (u64 off = 0; off <= size + 1; off++) {
        u64 want_set = size, want_clear = size;
        for (u64 i = off; i < size; i++) {
          bool b = (bm[i / 8] >> (i % 8)) & 1;
          if (b && want_set == size) want_set = i;
          if (!b && want_clear == size) want_clear = i;
        }
        ASSERT_EQ(scan_for_set_bit(bm.get(), size, off), want_set) << bytes << " " << size << " " << off;
        ASSERT_EQ(scan_for_clear_bit(bm.get(), size, off), want_clear) << bytes << " " << size << " " << off;
      }
    }
  }
}

TEST(Bitmap, ScanAtTheEndReadsNothing) {
  // A null bitmap would fault on the first read, so this passes because an offset at or past the
  // size returns early.
  EXPECT_EQ(scan_for_set_bit(nullptr, 16, 16), 16u);
  EXPECT_EQ(scan_for_clear_bit(nullptr, 16, 20), 16u);
}

class OnDemand : public ::testing::Test {
 protected:
  static constexpr u64 k2M = 0x200000, kBase = 0x100000000ull;
  void SetUp() override {
    fake_cpu().reset();
    fake_tdx().reset();
    // CPUID leaf 0x21 spells "IntelTDX" and four spaces over EBX, EDX and ECX, the signature of a
    // TDX guest.
    cpuid_regs r{};
    std::memcpy(&r.ebx, "Inte", 4);
    std::memcpy(&r.edx, "lTDX", 4);
    std::memcpy(&r.ecx, "    ", 4);
    fake_cpu().set_cpuid(0x21, r, 0);
    // These globals outlive a test, so they are cleared for the new CPUID contents to count.
    tdx_platform_probed = tdx_platform = 0;
    storage.assign(sizeof(efi_unaccepted_memory) + 3, 0);  // 24 bits, not a multiple of 8 bytes
    table = reinterpret_cast<efi_unaccepted_memory *>(storage.data());
    table->version = 1;
    table->unit_size = k2M;
    table->phys_base = kBase;
    // In bytes of bitmap: 3 * 8 bits * 2 MiB cover 48 MiB from kBase.
    table->size = 3;
    acceptance_table = table;
  }
  // The table lives in the fixture's storage, so the global must not keep pointing to it once the
  // fixture is gone.
  void TearDown() override { acceptance_table = nullptr; }
  u32 bits() { return table->bitmap[0] | table->bitmap[1] << 8 | table->bitmap[2] << 16; }
  // The TDX requests of one accepted run [a, b).
  std::vector<u64> requests_for(u64 a, u64 b) {
    std::vector<u64> v;
    // A request is the page address with the page level in its low bits, 1 standing for 2 MiB.
    for (u64 p = a; p < b; p += k2M) v.push_back(p | 1);
    return v;
  }
  // Owns the bytes that table points into; resizing it after SetUp would leave both pointers
  // dangling.
  std::vector<u8> storage;
  efi_unaccepted_memory *table;
};

TEST_F(OnDemand, AcceptsWholeOverlappingUnitsAndClearsExactlyThem) {
  set_bit_range(table->bitmap, 0, 24);
  // [base + 3 MiB, base + 9 MiB) overlaps units 1..4.
  accept_range_on_demand(kBase + 0x300000, 0x600000);
  EXPECT_EQ(fake_tdx().accept_requests, requests_for(kBase + k2M, kBase + 5 * k2M));
  // The start rounds down to unit 1 and the end, 4.5 units in, rounds up to 5, so bits 1 to 4,
  // mask 0x1e, are cleared.
  EXPECT_EQ(bits(), 0xffffffu & ~0x1eu);
  fake_tdx().reset();
  // The same range again finds its bits clear, so memory already in use is not accepted twice.
  accept_range_on_demand(kBase + 0x300000, 0x600000);
  EXPECT_TRUE(fake_tdx().accept_requests.empty());
}

TEST_F(OnDemand, RunsOfSetUnitsBecomeOneRequestEach) {
  set_bit_range(table->bitmap, 2, 2);
  set_bit_range(table->bitmap, 6, 1);
  std::vector<std::pair<u64, u64>> got;
  // Units 2 and 3 form one run and unit 6 another; the clear units between them must not be
  // requested.
  accept_range_on_demand(kBase, 24 * k2M);
  auto want = requests_for(kBase + 2 * k2M, kBase + 4 * k2M);
  auto second = requests_for(kBase + 6 * k2M, kBase + 7 * k2M);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(fake_tdx().accept_requests, want);
  EXPECT_EQ(bits(), 0u);
}

TEST_F(OnDemand, OutsideTheCoverageIsLeftAlone) {
  set_bit_range(table->bitmap, 0, 24);
  accept_range_on_demand(0, kBase - 1);               // ends below phys_base
  // The first unit is 24 and the limit is capped at 24, so the scan ends without reading the
  // bitmap.
  accept_range_on_demand(kBase + 24 * k2M, 4 * k2M);  // wholly beyond the coverage
  EXPECT_TRUE(fake_tdx().accept_requests.empty());
  // Starts 5 bytes into unit 23, which is still accepted whole, while the part past the coverage
  // is cut off.
  accept_range_on_demand(kBase + 23 * k2M + 5, 8 * k2M);  // last unit and beyond
  EXPECT_EQ(fake_tdx().accept_requests, requests_for(kBase + 23 * k2M, kBase + 24 * k2M));
  EXPECT_EQ(bits(), 0x7fffffu);
  acceptance_table = nullptr;
  accept_range_on_demand(kBase, k2M);  // no table: nothing to do
}

}  // namespace
