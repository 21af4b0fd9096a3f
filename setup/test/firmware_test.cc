// Host tests of the setup program's firmware queries that do not need a
// real BIOS: the E820/E801/88h loop, the heap and sector-buffer limits and
// the A20 gate, on the fake BIOS and port bus.
#include <gtest/gtest.h>

#include <cstring>

#include "setup/far.h"
#include "setup/test/fake_bios.h"

extern "C" {
extern boot_e820_entry e820_scratch_entry;
void memory_size_probe();
u32 edd_sector_buffer(u32 seg_base, u32 heap_start, u32 sector_size, u32 heap_end_ptr, u32 heap_end);
int a20_check_on(u32 loops);
int a20_gate_open();
}

namespace {

constexpr u32 SMAP = 0x534d4150;

// A BIOS that answers E820 with `n` entries (the i-th at i MiB), breaking
// the signature at `bad_at`, plus fixed E801 and 88h answers.
void e820_bios(unsigned n, unsigned bad_at = ~0u, bool e801_carry = false, u16 ax = 0x3c00, u16 bx = 0x100,
               u16 cx = 0, u16 dx = 0) {
  fake_bios().handler = [=](u8 int_no, bios_regs &r) {
    ASSERT_EQ(int_no, 0x15);
    if (r.ax == 0xe820) {
      ASSERT_EQ(r.edx, SMAP);
      ASSERT_EQ(r.cx, 20);
      unsigned i = r.ebx;
      e820_scratch_entry = {(u64)i << 20, 1u << 20, 1};
      r.eax = i == bad_at ? 0 : SMAP;
      r.ebx = i + 1 < n ? i + 1 : 0;
      r.eflags &= ~FLAGS_CF;
    } else if (r.ax == 0xe801) {
      if (!e801_carry) {
        r.eflags &= ~FLAGS_CF;
        r.ax = ax, r.bx = bx, r.cx = cx, r.dx = dx;
      }
    } else if (r.ah == 0x88) {
      r.ax = 0xfc00;  // carry stays set: the value is taken anyway
    }
  };
}

unsigned e820_calls() {
  unsigned n = 0;
  for (auto &c : fake_bios().calls) n += c.second.ax == 0xe820;
  return n;
}

TEST(SetupMemory, KeepsAtMost128Entries) {
  fake_bios().reset();
  e820_bios(130);
  memory_size_probe();
  EXPECT_EQ(setup_boot_params.e820_entries, 128);
  EXPECT_EQ(e820_calls(), 128u);  // no call for entries it cannot keep
  EXPECT_EQ(setup_boot_params.e820_table[127].addr, 127ull << 20);
  EXPECT_EQ(setup_boot_params.alt_mem_k, 0x7c00u);
  EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xfc00);
}

TEST(SetupMemory, LastEntryWithContinuationZeroIsKept) {
  fake_bios().reset();
  e820_bios(3);
  memory_size_probe();
  EXPECT_EQ(setup_boot_params.e820_entries, 3);
  EXPECT_EQ(setup_boot_params.e820_table[2].addr, 2ull << 20);
}

TEST(SetupMemory, LostSignatureDiscardsTheMap) {
  fake_bios().reset();
  e820_bios(5, 3);
  memory_size_probe();
  EXPECT_EQ(setup_boot_params.e820_entries, 0);
}

TEST(SetupMemory, NoE820StillAsksE801And88h) {
  fake_bios().reset();
  fake_bios().handler = [](u8, bios_regs &r) {
    if (r.ax == 0xe801) {
      r.eflags = 0;
      r.ax = 0x1000;
    } else if (r.ah == 0x88) {
      r.ax = 0x3c00;
    }
  };
  memory_size_probe();
  EXPECT_EQ(setup_boot_params.e820_entries, 0);
  EXPECT_EQ(setup_boot_params.alt_mem_k, 0x1000u);
  EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0x3c00);
}

TEST(SetupMemory, E801Forms) {
  struct {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 want;
  } cases[] = {
      {0x3c00, 0x100, 0, 0, false, 0x7c00},
      {0x3c01, 0x100, 0, 0, false, 0},
      {0x3c00, 0x100, 0x1000, 0, false, 0x1000},  // CX and DX win
      {0x3c00, 0x100, 0, 0, true, 0},
  };
  for (auto &c : cases) {
    fake_bios().reset();
    e820_bios(1, ~0u, c.carry, c.ax, c.bx, c.cx, c.dx);
    memory_size_probe();
    EXPECT_EQ(setup_boot_params.alt_mem_k, c.want) << std::hex << c.ax << " " << c.cx;
  }
}

TEST(SetupHeap, StackReserveHoldsWhateverTheLoaderSays) {
  EXPECT_EQ(rm_heap_limit(0xfe00, 0xfff0), 0xfbf0u);  // the stack's 1 KiB wins
  EXPECT_EQ(rm_heap_limit(0x8e00, 0x9000 - 4), 0x8bfcu);
  EXPECT_EQ(rm_heap_limit(0x5c00, 0xfff0), 0x5e00u);  // the header's end wins
  EXPECT_EQ(rm_heap_limit(0xfe00, 0x300), 0u);        // no room at all below such a stack
}

TEST(SetupEdd, SectorBufferStaysWithinTheRealHeapEnd) {
  // Segment 0x1000, heap from 0x63b0: a 512-byte sector at 0x6400.
  EXPECT_EQ(edd_sector_buffer(0x10000, 0x63b0, 512, 0xfe00, 0xfbf0), 0x6400u);
  // 4096-byte sectors align linearly.
  EXPECT_EQ(edd_sector_buffer(0x95000, 0x63b0, 4096, 0x8e00, 0x8bfc), 0x7000u);
  // The header's heap end alone would allow it; the stack reserve does not.
  EXPECT_EQ(edd_sector_buffer(0x10000, 0x63b0, 4096, 0xfe00, 0x7800), 0u);
  EXPECT_EQ(edd_sector_buffer(0x10000, 0x63b0, 512, 0x6500, 0xfbf0), 0u);
}

// A20 off: the fake mirrors linear 0x200 into 0x100200 on every port pause.
struct A20Fake {
  bool on = false;
  void install() {
    fake_bios().on_out8 = [this](u16 port, u8 v) {
      if (port == 0x92 && (v & 2)) on = true;
      if (port == 0x80 && !on) memcpy(&rm_fake_low_memory[0x100200], &rm_fake_low_memory[0x200], 4);
    };
  }
};

unsigned writes_to(u16 port) {
  unsigned n = 0;
  for (auto &w : fake_bios().port_writes) n += w.port == port;
  return n;
}

TEST(SetupA20, AlreadyOnTouchesNothing) {
  fake_bios().reset();
  memcpy(&rm_fake_low_memory[0x200], "\x11\x22\x33\x44", 4);
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_TRUE(fake_bios().calls.empty());
  EXPECT_EQ(writes_to(0x80), fake_bios().port_writes.size());  // pauses only
  EXPECT_EQ(memcmp(&rm_fake_low_memory[0x200], "\x11\x22\x33\x44", 4), 0);
}

TEST(SetupA20, NoControllerFallsThroughToPort92) {
  fake_bios().reset();
  A20Fake a20;
  a20.install();
  fake_bios().in8 = [](u16 port) -> u8 { return port == 0x92 ? 0x01 : 0xff; };
  EXPECT_EQ(a20_gate_open(), 0);
  ASSERT_EQ(fake_bios().calls.size(), 1u);  // the BIOS call, which did nothing
  EXPECT_EQ(fake_bios().calls[0].second.ax, 0x2401);
  EXPECT_EQ(writes_to(0x64), 0u);
  EXPECT_EQ(writes_to(0x60), 0u);
  std::vector<FakeBios::PortWrite> w92;
  for (auto &w : fake_bios().port_writes)
    if (w.port == 0x92) w92.push_back(w);
  std::vector<FakeBios::PortWrite> want = {{0x92, 0x02, false}};  // never the reset bit
  EXPECT_EQ(w92, want);
  EXPECT_EQ(a20_check_on(1), 1);
}

TEST(SetupA20, TestOfALineThatStaysOff) {
  fake_bios().reset();
  fake_bios().on_out8 = [](u16 port, u8) {
    if (port == 0x80) memcpy(&rm_fake_low_memory[0x100200], &rm_fake_low_memory[0x200], 4);
  };
  EXPECT_EQ(a20_check_on(32), 0);
  EXPECT_EQ(a20_check_on(0), 0);
}

}  // namespace
