// Load-address randomisation: options, avoided ranges, the E820 and EFI
// walks and the draws, with a seeded stand-in for the entropy source and a
// programmable SRAT result.
#include <gtest/gtest.h>

#include <boot/boot_params.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decompressor/acpi.h"
#include "decompressor/console.h"
#include "decompressor/kaslr.h"
#include "decompressor/paging_switch.h"
#include "decompressor/params.h"
#include "decompressor/slots.h"
#include "decompressor/unpack.h"
#include "efistub/fw_helpers.h"
#include "fakes/cpu/fake_cpu.h"

namespace {
// The default placement covers [16, 72) MiB, while kInput up to kDefaultOut + kInitSize gives an
// avoided range of [32, 80) MiB. The two overlap, so a draw can never land on kDefaultOut, and an
// output equal to it means that no physical address was chosen.
constexpr u64 kMiB = 0x100000, kGiB = 0x40000000;
constexpr u64 kBootParams = 0x8000, kCmdline = 0x9000, kEfiMap = 0xa000;
constexpr u64 kDefaultOut = 16 * kMiB, kSize = 0x3800000, kInput = 0x2000000;
constexpr u32 kInitSize = 0x4000000;

u64 physical_random, virtual_random;  // what each draw returns
// Purposes in call order, which shows both which draws took place and which came first.
std::vector<std::string> random_purposes;
std::vector<addr_range> srat_ranges;
std::string serial;

// Port 0x3fd is the status register of the UART at 0x3f8. Reading it as ready to send keeps the
// console from waiting for the transmitter.
u8 bus_in8(u16 port) { return port == 0x3fd ? 0x20 : 0xff; }
void bus_out8(u8 v, u16 port) {
  // Carriage returns are dropped so that the expected strings need only newlines.
  if (port != 0x3f8 || v == '\r') return;
  serial.push_back((char)v);
  // The copy on stderr is what EXPECT_DEATH matches, since the child's `serial` is lost with the
  // child.
  std::fputc(v, stderr);
}
void bus_out16(u16, u16) {}
}  // namespace

// Doubles of the entropy source and of the SRAT collection.
u64 boot_random_value(const char *purpose) {
  // Any purpose other than "Physical" gets the virtual value, so a test picks both draws
  // independently.
  random_purposes.push_back(purpose);
  return std::string(purpose) == "Physical" ? physical_random : virtual_random;
}
addr_range immovable_ranges[MAX_IMMOVABLE_RANGES];
int srat_collect_immovable() {
  // No bounds check here: a test must not set more than MAX_IMMOVABLE_RANGES entries. An empty
  // list returns 0, and the slots are then not restricted.
  for (size_t i = 0; i < srat_ranges.size(); i++) immovable_ranges[i] = srat_ranges[i];
  return (int)srat_ranges.size();
}

namespace {

struct Result {
  u64 output, virt;
};

// A test first describes the machine through cmdline(), e820() or the EFI fields of `bp`, then
// calls run(). State is cleared at the start of run() and not at its end, so the kaslr_* globals
// and `serial` can be inspected afterwards, until the next run().
class Kaslr : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cpu().reset();
    bp = reinterpret_cast<boot_params *>(fake_cpu().map_phys(kBootParams, sizeof(boot_params)));
    active_boot_params = bp;
    bp->hdr.init_size = kInitSize;
    port_io_hooks = {bus_in8, bus_out8, bus_out16};
    serial_port_base = 0x3f8;
    serial.clear();
    // The heap is set up once per test and left alone by fresh_state(), so a test can shrink
    // heap_limit before run() and have it hold.
    heap_start = reinterpret_cast<u64>(boot_heap_area);
    heap_limit = heap_start + BOOT_HEAP_SIZE;
    heap_next = 0;
    heap_live_count = 0;
    random_purposes.clear();
    srat_ranges.clear();
    five_level_paging = 0;
  }
  void TearDown() override { serial_port_base = 0; }
  // State of one decompression; the randomisation globals are never reset in a boot.
  void fresh_state() {
    std::memset(kaslr_avoid_ranges, 0, sizeof kaslr_avoid_ranges);
    std::memset(kaslr_slot_runs, 0, sizeof kaslr_slot_runs);
    kaslr_phys_ceiling = kaslr_1g_pages_reserved = kaslr_total_slots = 0;
    kaslr_run_count = 0;
    immovable_count = 0;
    tmp_cmdline = nullptr;
    kaslr_memmap_count = 0;
    kaslr_memmap_overflow = kaslr_1g_hugepage_mode = 0;
    bp->hdr.loadflags = 0;
    serial.clear();
  }
  // Null stands for a loader that passed no command line. Otherwise the text with its NUL must fit
  // the 4096-byte page, which is cleared first so that no tail of a longer earlier line remains.
  void cmdline(const char *line) {
    if (!line) {
      bp->hdr.cmd_line_ptr = 0;
      return;
    }
    if (!cmdline_page) cmdline_page = fake_cpu().map_phys(kCmdline, 0x1000);
    std::memset(cmdline_page, 0, 0x1000);
    std::strcpy(reinterpret_cast<char *>(cmdline_page), line);
    bp->hdr.cmd_line_ptr = kCmdline;
  }
  // Entries of an earlier, longer map stay in the table, but the count hides them. The table holds
  // 128 entries, so a longer list must not be passed.
  void e820(std::vector<boot_e820_entry> entries) {
    bp->e820_entries = (u8)entries.size();
    for (size_t i = 0; i < entries.size(); i++) bp->e820_table[i] = entries[i];
  }
  Result run(u64 physical, u64 virtual_value, u64 size = kSize) {
    fresh_state();
    physical_random = physical;
    virtual_random = virtual_value;
    random_purposes.clear();
    // Both addresses go in as the default, so a value that comes back unchanged shows that this
    // choice was not made.
    u64 out = kDefaultOut, virt = kDefaultOut;
    kaslr_choose_addresses(kInput, 0x100000, &out, size, &virt);
    return {out, virt};
  }
  int count(const std::string &text) {
    int n = 0;
    for (size_t p = serial.find(text); p != std::string::npos; p = serial.find(text, p + 1)) n++;
    return n;
  }
  boot_params *bp;
  u8 *cmdline_page = nullptr;
};

const char kNoRegion[] = "Physical KASLR disabled: no suitable memory region!";
// Usable memory (type 1) above 16 MiB is [16 MiB, 0x7f000000), [4, 6) GiB and [7 GiB, 8 GiB + 2
// MiB). The last 2 MiB matter: without a limit an image can end above 8 GiB, so a mem=8G case
// really tests its ceiling.
const std::vector<boot_e820_entry> kTypicalMap = {
    {0, 0x9fc00, 1},           {0x100000, 0x7ef00000, 1},   {0x7f000000, 0x1000000, 2},
    {0xfec00000, 0x1000, 2},   {0x100000000, 0x80000000, 1}, {0x180000000, 0x40000000, 3},
    {0x1c0000000, 0x40200000, 1},
};

TEST_F(Kaslr, NokaslrOrNoCommandLineKeepsTheDefaults) {
  for (const char *line : {"quiet nokaslr", (const char *)nullptr}) {
    cmdline(line);
    e820(kTypicalMap);
    Result r = run(12345, 678);
    EXPECT_EQ(r.output, kDefaultOut);
    EXPECT_EQ(r.virt, kDefaultOut);
    EXPECT_EQ(bp->hdr.loadflags & LOADFLAG_RANDOMISED, 0);
    EXPECT_EQ(serial, "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
    EXPECT_TRUE(random_purposes.empty());
  }
  // Only the bare word counts; with a value attached, randomisation stays on.
  cmdline("nokaslr=1");
  Result r = run(1, 1);
  EXPECT_NE(r.output, kDefaultOut);
  EXPECT_NE(bp->hdr.loadflags & LOADFLAG_RANDOMISED, 0);
}

TEST_F(Kaslr, AvoidedRangesAndCeiling) {
  cmdline("console=ttyS0");
  bp->hdr.ramdisk_image = 0x30000000;
  bp->ext_ramdisk_image = 0x1;
  bp->hdr.ramdisk_size = 0x200000;
  bp->ext_ramdisk_size = 0;
  e820(kTypicalMap);
  run(0, 0);
  EXPECT_EQ(kaslr_avoid_ranges[0].start, kInput);
  EXPECT_EQ(kaslr_avoid_ranges[0].size, kDefaultOut + kInitSize - kInput);
  // The ramdisk address joins two fields: 0x1 << 32 | 0x30000000.
  EXPECT_EQ(kaslr_avoid_ranges[1].start, 0x130000000u);
  EXPECT_EQ(kaslr_avoid_ranges[1].size, 0x200000u);
  EXPECT_EQ(kaslr_avoid_ranges[2].start, kCmdline);
  // 13 characters and the terminating NUL.
  EXPECT_EQ(kaslr_avoid_ranges[2].size, 14u);
  EXPECT_EQ(kaslr_avoid_ranges[3].start, kBootParams);
  EXPECT_EQ(kaslr_avoid_ranges[3].size, 4096u);
  EXPECT_EQ(kaslr_phys_ceiling, 1ull << 46);
  EXPECT_EQ(random_purposes, (std::vector<std::string>{"Physical", "Virtual"}));
  five_level_paging = 1;
  run(0, 0);
  EXPECT_EQ(kaslr_phys_ceiling, 1ull << 52);
}

// Many seeded draws over one memory map and option set: each address is a
// 2 MiB-aligned slot inside usable RAM, the window and clear of every
// avoided range; the virtual address lies in [16 MiB, 1 GiB - size].
struct DrawCase {
  const char *line;
  u64 ceiling;  // expected upper end of any placement
  // Ranges the command line itself reserves; those common to all cases are added in the test.
  std::vector<addr_range> protect;
};

TEST_F(Kaslr, SeededDrawsStayInsideTheRules) {
  std::vector<DrawCase> cases = {
      {"quiet", 1ull << 46, {}},
      {"mem=1G", kGiB, {}},
      {"memmap=64M$0x10000000", 1ull << 46, {{0x10000000, 64 * kMiB}}},
      {"memmap=1G#0", kGiB, {}},
      {"memmap=16M!0x120000000,32M#0x1d0000000 mem=8G", 8 * kGiB, {{0x120000000, 16 * kMiB}, {0x1d0000000, 32 * kMiB}}},
      {"memmap=0x100000000 nopentium mem=nopentium", 1ull << 32, {}},
  };
  bp->hdr.ramdisk_image = 0x40000000;
  bp->hdr.ramdisk_size = 0x1000000;
  e820(kTypicalMap);
  std::mt19937_64 rng(2024);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    cmdline(c.line);
    // The command line's page is left out because it lies below 16 MiB, where the lower bound on
    // the output already excludes it.
    std::vector<addr_range> avoid = c.protect;
    avoid.push_back({kInput, kDefaultOut + kInitSize - kInput});
    avoid.push_back({0x40000000, 0x1000000});
    avoid.push_back({kBootParams, 4096});
    std::set<u64> seen;
    for (int i = 0; i < 300; i++) {
      Result r = run(rng(), rng());
      ASSERT_EQ(r.output % (2 * kMiB), 0u);
      ASSERT_GE(r.output, kDefaultOut);
      ASSERT_LE(r.output + kSize, c.ceiling);
      bool in_ram = false;
      // The whole image must fit in one entry.
      for (const auto &e : kTypicalMap)
        in_ram |= e.type == 1 && r.output >= e.addr && r.output + kSize <= e.addr + e.size;
      ASSERT_TRUE(in_ram) << std::hex << r.output;
      // The first pair is a start and a size, the second a start and an end.
      for (const auto &a : avoid) ASSERT_FALSE(range_overlaps(a.start, a.size, r.output, r.output + kSize)) << std::hex << r.output;
      ASSERT_EQ(r.virt % (2 * kMiB), 0u);
      ASSERT_GE(r.virt, kDefaultOut);
      ASSERT_LE(r.virt + kSize, kGiB);
      ASSERT_EQ(count(kNoRegion), 0);
      seen.insert(r.output);
    }
    // Catches a chooser stuck on a few slots. Even mem=1G leaves starts from 80 to 968 MiB, which
    // is (968 - 80) / 2 + 1 = 445 slots.
    EXPECT_GT(seen.size(), 50u);
  }
}

TEST_F(Kaslr, MemmapItemsThatStoreNothing) {
  e820(kTypicalMap);
  // An item that cannot be used also ends its list: the valid regions after "exactmap" and after
  // the empty item are not stored.
  for (const char *line : {"memmap=exactmap,1G#2G", "memmap=64M@0x10000000", "memmap=,64M$1G", "memmap"}) {
    SCOPED_TRACE(line);
    cmdline(line);
    run(0, 0);
    EXPECT_EQ(kaslr_memmap_count, 0u);
    EXPECT_EQ(kaslr_phys_ceiling, 1ull << 46);
    EXPECT_EQ(kaslr_memmap_overflow, 0);
  }
}

// A region that cannot be recorded leaves the physical address at its
// default; the virtual offset is still drawn.
TEST_F(Kaslr, UnrecordableRegionsTurnThePhysicalChoiceOff) {
  e820(kTypicalMap);
  struct Case {
    const char *line;
    bool physical_off;
  } cases[] = {
      {"memmap=1M#0x20000000,1M#0x21000000,1M#0x22000000,1M#0x23000000,1M#0x24000000", true},
      {"memmap=1M#0x20000000,1M#0x21000000,1M#0x22000000,1M#0x23000000 memmap=1M#0x24000000", true},
      {"mem=0 memmap=1G$2G", true},
      {"mem=0 memmap=2G", false},   // no region further on
      {"-- memmap=1G$2G", false},   // after "--": not an option of ours
      {"memmap=1M#0x20000000,1M#0x21000000,1M#0x22000000,1M#0x23000000", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    cmdline(c.line);
    Result r = run(0x1234567, 100);
    EXPECT_EQ(r.output == kDefaultOut, c.physical_off) << std::hex << r.output;
    EXPECT_EQ(count(kNoRegion), c.physical_off ? 1 : 0);
    // Draw 100 is below the number of virtual slots, so it is used as the index directly: 216 MiB.
    EXPECT_EQ(r.virt, 100 * 2 * kMiB + kDefaultOut);
    EXPECT_NE(bp->hdr.loadflags & LOADFLAG_RANDOMISED, 0);
  }
  // Left by the last case, which fills the table exactly without counting as an overflow.
  EXPECT_EQ(kaslr_memmap_count, 4u);
}

TEST_F(Kaslr, HugePageReservation) {
  e820({{16 * kMiB, 8 * kGiB, 1}});
  cmdline("hugepagesz=1G hugepagesz=1G");
  run(0, 0);
  EXPECT_EQ(count("Repeatedly set hugeTLB page size of 1G!\n"), 1);

  // A count given before the 1G size does not apply to it, so nothing is reserved and the memory
  // stays one run.
  cmdline("hugepages=2 hugepagesz=1G");
  run(0, 0);
  EXPECT_EQ(kaslr_1g_pages_reserved, 0u);
  EXPECT_EQ(kaslr_run_count, 1u);

  cmdline("hugepagesz=1G hugepages=2 hugepagesz=2M hugepages=5");
  run(0, 0);
  // The two lowest whole gigabytes in usable memory ([1 GiB, 3 GiB)) get no slot.
  ASSERT_EQ(kaslr_run_count, 2u);
  // The last image of the lower run ends exactly at 1 GiB; at 56 MiB it starts at 968 MiB.
  EXPECT_EQ(kaslr_slot_runs[0].base + (kaslr_slot_runs[0].count - 1) * 2 * kMiB + kSize, kGiB);
  EXPECT_EQ(kaslr_slot_runs[1].base, 3 * kGiB);
  // The walk uses up the count as it sets gigabytes aside; hugepages=5 belongs to the 2M size and
  // adds nothing.
  EXPECT_EQ(kaslr_1g_pages_reserved, 0u);
}

// e820_entries is the loader's byte: entries past the 128 of the table (here
// bytes of boot_params after it) are never taken for memory.
TEST_F(Kaslr, AtMost128E820EntriesAreWalked) {
  e820({{0x100000000, 0x10000000, 1}});
  bp->e820_entries = 255;
  const boot_e820_entry beyond = {0x200000000, 0x40000000, 1};
  // Copied by byte offset because index 128 lies outside the array.
  std::memcpy(reinterpret_cast<u8 *>(bp) + offsetof(boot_params, e820_table) + 128 * sizeof beyond, &beyond,
              sizeof beyond);
  cmdline("quiet");
  run(0, 0);
  ASSERT_EQ(kaslr_run_count, 1u);
  EXPECT_EQ(kaslr_slot_runs[0].base, 0x100000000u);
  // (256 - 56) / 2 + 1 = 101 slots; taking in the entry beyond the table would raise this.
  EXPECT_EQ(kaslr_total_slots, (0x10000000 - kSize) / (2 * kMiB) + 1);
}

TEST_F(Kaslr, ImmovableRangesRestrictTheSlots) {
  e820({{16 * kMiB, 6 * kGiB, 1}});
  // Memory between 1 and 4 GiB is usable but not immovable, so it must get no slot.
  srat_ranges = {{0, kGiB}, {4 * kGiB, 4 * kGiB}};
  cmdline("quiet");
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; i++) {
    Result r = run(rng(), 0);
    bool low = r.output + kSize <= kGiB, high = r.output >= 4 * kGiB && r.output + kSize <= 16 * kMiB + 6 * kGiB;
    ASSERT_TRUE(low || high) << std::hex << r.output;
  }
}

// EFI descriptors: type, physical start, pages, attribute at 0, 8, 24, 32.
void efi_desc(u8 *map, unsigned i, u32 stride, u32 type, u64 start, u64 pages, u64 attribute) {
  u8 *d = map + i * stride;
  std::memcpy(d, &type, 4);
  std::memcpy(d + 8, &start, 8);
  std::memcpy(d + 24, &pages, 8);
  std::memcpy(d + 32, &attribute, 8);
}

TEST_F(Kaslr, EfiMapWithMirroredMemory) {
  // Larger than the 40 bytes efi_desc() fills, so a walk that steps by its own structure size
  // instead of the given stride would misread the map.
  const u32 stride = 48;
  u8 *map = fake_cpu().map_phys(kEfiMap, 0x1000);
  efi_desc(map, 0, stride, 7, 0x1000000, 0x40000, 0);           // 1 GiB, not mirrored
  efi_desc(map, 1, stride, 2, 0x50000000, 0x100, 0x10000);      // mirrored but loader data
  efi_desc(map, 2, stride, 7, 0x80000000, 0x10000, 0x10000);    // 256 MiB mirrored
  efi_desc(map, 3, stride, 15, 0x100000000, 0x10000, 0x10000);  // 256 MiB mirrored, unaccepted
  efi_desc(map, 4, stride, 7, 0x200000000, 0x10000, 0x50000);   // mirrored, specific-purpose
  bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
  bp->efi_info.efi_memmap = (u32)kEfiMap;
  bp->efi_info.efi_memdesc_size = stride;
  bp->efi_info.efi_memmap_size = 5 * stride;
  e820({{16 * kMiB, 8 * kGiB, 1}});  // not read on the EFI road
  cmdline("quiet");
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; i++) {
    Result r = run(rng(), 0);
    bool a = r.output >= 0x80000000 && r.output + kSize <= 0x90000000;
    bool b = r.output >= 0x100000000 && r.output + kSize <= 0x110000000;
    ASSERT_TRUE(a || b) << std::hex << r.output;
  }
  bp->efi_info.efi_memdesc_size = 0;  // cannot be walked: no descriptors
  // The E820 entry would offer plenty of slots, so keeping the default shows that there is no
  // fallback to it.
  Result r = run(1, 0);
  EXPECT_EQ(r.output, kDefaultOut);
  EXPECT_EQ(count(kNoRegion), 1);
}

TEST_F(Kaslr, NoRoomAboveTheMinimum) {
  // All usable memory ends at 8 MiB, below the 16 MiB minimum, so the walk finds no slot.
  e820({{0, 0x9fc00, 1}, {0x100000, 0x700000, 1}});
  cmdline("quiet");
  Result r = run(7, 3);
  EXPECT_EQ(r.output, kDefaultOut);
  EXPECT_EQ(serial, std::string("\n\nInvalid physical address chosen!\n\n\n") + "\n\n" + kNoRegion + "\n\n");
  EXPECT_EQ(r.virt, 3 * 2 * kMiB + kDefaultOut);

  // The lowest placement would end at 16 + 56 = 72 MiB, above the 64 MiB limit.
  cmdline("mem=64M");  // the window itself is too small: no draw at all
  e820(kTypicalMap);
  r = run(7, 3);
  EXPECT_EQ(r.output, kDefaultOut);
  EXPECT_EQ(serial, std::string("\n\n") + kNoRegion + "\n\n");
  EXPECT_EQ(random_purposes, std::vector<std::string>{"Virtual"});
}

TEST_F(Kaslr, VirtualSlots) {
  e820(kTypicalMap);
  cmdline("quiet");
  // Starts run from 16 MiB to 1024 - 56 = 968 MiB in 2 MiB steps, which makes 477 slots. Index 476
  // is the last, and 477 wraps to the first.
  EXPECT_EQ(run(0, 476).virt, 968 * kMiB);
  EXPECT_EQ(run(0, 477).virt, 16 * kMiB);
  const u64 big = 0x1000000000000005ull;
  EXPECT_EQ(run(0, big).virt, big % 477 * 2 * kMiB + 16 * kMiB);
}

TEST_F(Kaslr, CommandLineCopyNeedsTheHeap) {
  e820(kTypicalMap);
  cmdline("quiet");
  // "quiet" with its NUL needs 6 bytes, and 4 are left.
  heap_limit = heap_start + 4;
  EXPECT_DEATH(run(0, 0), "Failed to allocate space for tmp_cmdline");
}

}  // namespace
