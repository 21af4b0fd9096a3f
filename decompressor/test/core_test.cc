// Console, boot heap, boot_params cleaning and payload unpacking, against a
// fake port bus and fake physical memory.
#include <gtest/gtest.h>

#include <boot/elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decompressor/console.h"
#include "decompressor/params.h"
#include "decompressor/unpack.h"
#include "decompressor/zstd_glue.h"
#include "fakes/cpu/fake_cpu.h"

namespace {

// Each test sets the globals of the code under test, calls its entry points and checks what
// reached the fake port bus, the heap counters or mapped memory. Port writes collect in
// port_writes, and those to the UART also in serial_out; the Console fixture clears both before
// each test. The unpacking tests build a small ELF image with a relocation table, compress it with
// the external zstd tool, unpack it into fake physical memory and read the fields back. Fatal
// paths run as death tests.
constexpr u16 kCom1 = 0x3f8;

// Port bus: the UART is always ready; every byte written to it is kept (and
// echoed to stderr so death tests can match fatal messages).
std::string serial_out;
std::vector<std::pair<u16, u8>> port_writes;
// Offset 5 is the UART's line status register, and bit 0x20 there means the transmit register is
// empty, so a wait for it ends at once.
u8 bus_in8(u16 port) { return port == kCom1 + 5 ? 0x20 : 0xff; }
void bus_out8(u8 v, u16 port) {
  port_writes.push_back({port, v});
  // Only the data port carries text; writes to other ports, such as the CRTC's, are seen in
  // port_writes alone.
  if (port == kCom1) {
    serial_out.push_back((char)v);
    std::fputc(v, stderr);
  }
}
void bus_out16(u16, u16) {}

// Gives each test an 80 by 25 text screen at 0xb8000, two bytes a cell, and a serial port on COM1.
// TearDown clears the port and the geometry, so later tests do not inherit a console.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cpu().reset();
    port_io_hooks = {bus_in8, bus_out8, bus_out16};
    serial_out.clear();
    port_writes.clear();
    // Static, because active_boot_params still points here after SetUp returns. The clearing puts
    // the cursor back at column 0, row 0.
    static boot_params bp;
    std::memset(&bp, 0, sizeof bp);
    active_boot_params = &bp;
    screen = fake_cpu().map_phys(0xb8000, 80 * 25 * 2);
    vga_text_base = 0xb8000;
    vga_crtc_port = 0x3d4;
    serial_port_base = kCom1;
    console_cols = 80;
    console_rows = 25;
  }
  void TearDown() override {
    serial_port_base = 0;
    console_cols = console_rows = 0;
  }
  // Characters are the even bytes and attributes the odd ones: cell(5, 24) reads screen[3850].
  char cell(int x, int y) { return (char)screen[2 * (y * 80 + x)]; }
  u8 *screen;
};

TEST_F(Console, SerialGetsCarriageReturnsAndScreenKeepsCursor) {
  console_write("a\nb");
  EXPECT_EQ(serial_out, "a\r\nb");
  EXPECT_EQ(cell(0, 0), 'a');
  EXPECT_EQ(cell(0, 1), 'b');
  EXPECT_EQ(active_boot_params->screen_info.orig_x, 1);
  EXPECT_EQ(active_boot_params->screen_info.orig_y, 1);
  // Cursor position 81 programmed through the CRTC index/data pair.
  std::vector<std::pair<u16, u8>> crtc(port_writes.end() - 4, port_writes.end());
  // Column 1 of row 1 is 1 * 80 + 1 = 81. CRTC registers 14 and 15 take its high and low bytes,
  // here 0 and 81, and these must be the last four writes.
  std::vector<std::pair<u16, u8>> want = {{0x3d4, 14}, {0x3d5, 0}, {0x3d4, 15}, {0x3d5, 81}};
  EXPECT_EQ(crtc, want);
}

// A character in the bottom right cell wraps to a new line, which moves the screen up one row. So
// 'z' ends in row 23, and the cursor rests at the start of the blank row 24.
TEST_F(Console, LastCellScrollsOnce) {
  active_boot_params->screen_info.orig_x = 79;
  active_boot_params->screen_info.orig_y = 24;
  screen[2 * 80] = 'r';  // row 1 moves to row 0
  console_write("z");
  EXPECT_EQ(cell(0, 0), 'r');
  EXPECT_EQ(cell(79, 23), 'z');
  EXPECT_EQ(cell(5, 24), ' ');
  EXPECT_EQ(active_boot_params->screen_info.orig_x, 0);
  EXPECT_EQ(active_boot_params->screen_info.orig_y, 24);
}

TEST_F(Console, NoGeometryLeavesScreenAndCrtcAlone) {
  console_cols = 0;
  console_write("hello\n");
  EXPECT_EQ(serial_out, "hello\r\n");
  EXPECT_EQ(cell(0, 0), 0);
  // A cursor update would show up here as a write to 0x3d4 or 0x3d5.
  for (auto &w : port_writes) EXPECT_EQ(w.first, kCom1);
}

// The third argument is a minimum width, filled with zeros, and never cuts digits: 255 in radix 16
// with width 4 gives 00ff, while 123 with width 2 keeps three digits. All ones in radix 2 is the
// longest case, at 64 digits.
TEST_F(Console, Numbers) {
  struct {
    u64 value;
    u32 radix;
    int min;
    const char *want;
  } cases[] = {{0, 10, 1, "0"}, {255, 16, 4, "00ff"}, {1, 16, 16, "0000000000000001"},
               {~0ull, 2, 1, "1111111111111111111111111111111111111111111111111111111111111111"},
               {35, 36, 0, "z"}, {123, 10, 2, "123"}};
  for (auto &c : cases) {
    serial_out.clear();
    console_write_number(c.value, c.radix, c.min);
    EXPECT_EQ(serial_out, c.want) << c.value;
  }
  serial_out.clear();
  console_write_hex(1);
  EXPECT_EQ(serial_out, "0000000000000001");
}

TEST_F(Console, WarningReturnsFatalHalts) {
  boot_warning("careful");
  EXPECT_EQ(serial_out, "\r\n\r\ncareful\r\n\r\n");
  // The statement runs in a child process, and the pattern is matched against its stderr, which
  // bus_out8 feeds.
  EXPECT_DEATH(boot_fatal("broken"), "broken\r\n\r\n -- System halted");
}

class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_start = reinterpret_cast<u64>(area);
    heap_limit = heap_start + sizeof area;
    // Zero means that nothing was allocated yet; the first allocation then begins at heap_start.
    heap_next = 0;
    heap_live_count = 0;
  }
  void TearDown() override { heap_start = heap_limit = heap_next = 0; }
  alignas(64) u8 area[256];
};

TEST_F(Heap, BoundsAndAlignment) {
  EXPECT_EQ(boot_heap_alloc(-1), nullptr);
  void *z = boot_heap_alloc(0);
  // A request for 0 bytes still succeeds and counts as live, so it needs its own release.
  EXPECT_EQ(z, area);
  EXPECT_EQ(heap_live_count, 1);
  void *a = boot_heap_alloc(3);
  void *b = boot_heap_alloc(1);
  EXPECT_EQ(reinterpret_cast<u64>(b) % 8, 0u);
  EXPECT_EQ(static_cast<u8 *>(b), static_cast<u8 *>(a) + 8);
  // An allocation ending exactly at the limit fails; one byte less fits.
  u64 left = heap_limit - ((heap_next + 7) & ~7ull);
  // heap_next is area + 9 here and rounds up to area + 16, so left is 240. A request for 240 must
  // fail and one for 239 succeed, which also shows that the refused request used up nothing.
  EXPECT_EQ(boot_heap_alloc((int)left), nullptr);
  EXPECT_NE(boot_heap_alloc((int)left - 1), nullptr);
  heap_limit = 0;
  // The result reaches far beyond the 256-byte area, so it must not be written through.
  EXPECT_NE(boot_heap_alloc(1 << 20), nullptr);  // no end: never limits
}

TEST_F(Heap, ReclaimedOnlyWhenAllReleased) {
  void *p[3];
  for (auto &x : p) x = boot_heap_alloc(16);
  boot_heap_release(p[2]);
  boot_heap_release(p[1]);
  EXPECT_NE(heap_next, heap_start);
  boot_heap_release(p[0]);
  // Only the release that brings the live count to zero rewinds the heap, and it does so in one
  // step.
  EXPECT_EQ(heap_next, heap_start);
}

TEST(BootParamsClean, KeepsOnlyTheListedRanges) {
  boot_params bp, scratch;
  u8 *b = reinterpret_cast<u8 *>(&bp);
  // The pattern is 0 only at offset 73 and every 256 bytes after it, so nearly every byte wrongly
  // left in place is noticed.
  for (u32 i = 0; i < sizeof bp; i++) b[i] = (u8)(i * 7 + 1);
  boot_params orig = bp;
  boot_params_clean(&bp, &scratch);
  std::vector<bool> kept(sizeof bp);
  for (auto &r : bootparams_keep_list)
    for (u32 i = 0; i < r.length; i++) kept[r.offset + i] = true;
  const u8 *o = reinterpret_cast<const u8 *>(&orig);
  for (u32 i = 0; i < sizeof bp; i++) ASSERT_EQ(b[i], kept[i] ? o[i] : 0) << "offset " << i;
  // These three fields fall in gaps of the keep list, so stale loader bytes there vanish; the
  // header, the e820 table and the EFI data checked below must survive whole.
  EXPECT_EQ(bp.sentinel, 0);
  EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
  EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
  EXPECT_EQ(std::memcmp(&bp.hdr, &orig.hdr, sizeof bp.hdr), 0);
  EXPECT_EQ(std::memcmp(bp.e820_table, orig.e820_table, sizeof bp.e820_table), 0);
  EXPECT_EQ(std::memcmp(&bp.efi_info, &orig.efi_info, sizeof bp.efi_info), 0);
}

std::string last_error;
// Holds just the latest message, so a test clears last_error before the call it checks.
void record_error(const char *m) { last_error = m; }

TEST(ZstdFailure, EveryCodeHasItsMessage) {
  struct {
    unsigned code;
    const char *msg;
  } cases[] = {{64, "ZSTD decompressor ran out of memory"},
               {10, "Input is not in the ZSTD format (wrong magic bytes)"},
               {20, "ZSTD-compressed data is corrupt"},
               {22, "ZSTD-compressed data is corrupt"},
               {70, "ZSTD-compressed data is corrupt"},
               {14, "ZSTD-compressed data is probably corrupt"},
               {72, "ZSTD-compressed data is probably corrupt"}};
  for (auto &c : cases) {
    last_error.clear();
    // Zstandard returns an error as the negated code in a size_t, so code 64 arrives as 2^64 - 64.
    EXPECT_EQ(report_zstd_failure((size_t)0 - c.code, record_error), ~0ull);
    EXPECT_EQ(last_error, c.msg) << c.code;
  }
}

// ---- Unpacking ----

std::vector<u8> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Compresses with the zstd command-line tool (content checksum on), so the
// tests use an encoder that is not the decoder under test.
std::vector<u8> zstd_frame(const std::vector<u8> &raw) {
  std::string in = ::testing::TempDir() + "unpack_in.bin", out = in + ".zst";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before zstd reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(raw.data()), raw.size());
  std::string cmd = "zstd -q -f -3 --check " + in + " -o " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(out);
}

void put_u32(std::vector<u8> &v, u32 x) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; i++) v.push_back((u8)(x >> (8 * i)));
}

// A two-segment kernel proper linked at 0xffffffff81000000 (physical 16 MiB)
// with one field of each relocation kind, followed by its table.
struct Fixture {
  static constexpr u64 kText = 0xffffffff81000000ull;
  static constexpr u64 kSegOff = 0x1000;
  static constexpr u64 kSeg2 = 0x200000;  // second segment 2 MiB further
  std::vector<u8> raw;
  u64 window = 0x400000;
  std::vector<s32> r64, rinv, r32;

  // Returns the compressed frame with the unpacked size appended as a u32. It also sets
  // `unpacked`, so describe() must come after it, while raw keeps the plain image for comparison.
  // A test can pass seg_align to give the first segment a bad alignment.
  std::vector<u8> build(u64 seg_align = 0x200000) {
    raw.assign(kSegOff + 0x3000, 0);
    elf64_hdr eh{};
    std::memcpy(eh.e_ident, "\x7f" "ELF", 4);
    eh.e_ident[4] = 2;
    eh.e_phoff = 64;
    eh.e_phnum = 3;
    eh.e_entry = 0x1000000 + 0x40;
    std::memcpy(raw.data(), &eh, sizeof eh);
    elf64_phdr ph[3] = {};
    ph[0] = {PT_LOAD, 5, kSegOff, kText, 0x1000000, 0x1000, 0x1000, seg_align};
    // The alignment of 3 would be rejected on a LOAD segment; here it checks that other segment
    // types are passed over.
    ph[1] = {4 /* PT_NOTE */, 4, 0, 0, 0, 0, 0, 3};
    // In the file this segment follows the first directly, at 0x2000, but in memory it lies 2 MiB
    // above it, so the unpacker has to move it.
    ph[2] = {PT_LOAD, 6, kSegOff + 0x1000, kText + kSeg2, 0x1000000 + kSeg2, 0x2000, 0x2000, 0x200000};
    std::memcpy(raw.data() + 64, ph, sizeof ph);
    for (u64 i = 0; i < 0x3000; i++) raw[kSegOff + i] = (u8)(i * 13);
    // Fields: 64-bit at text+0x100, 32-bit at text+0x200, inverse at seg2+0x10.
    put64(kSegOff + 0x100, kText + 0x40);
    put32(kSegOff + 0x200, (u32)(kText + 0x80));
    put32(kSegOff + 0x1000 + 0x10, 0x1234);
    // Entries are the low 32 bits of a link address; sign extension restores the rest, so
    // 0x81000100 becomes 0xffffffff81000100.
    r64 = {(s32)(u32)(kText + 0x100)};
    r32 = {(s32)(u32)(kText + 0x200)};
    rinv = {(s32)(u32)(kText + kSeg2 + 0x10)};
    // Copied only after the fields are set, and before the table is added, so that raw stays the
    // bare image.
    std::vector<u8> payload = raw;
    // A zero precedes each list. Read backwards from the end, the 32-bit list comes first, then
    // the inverse one, then the 64-bit one, each closed by its zero.
    put_u32(payload, 0);
    for (s32 e : r64) put_u32(payload, (u32)e);
    put_u32(payload, 0);
    for (s32 e : rinv) put_u32(payload, (u32)e);
    put_u32(payload, 0);
    for (s32 e : r32) put_u32(payload, (u32)e);
    unpacked = (u32)payload.size();
    std::vector<u8> frame = zstd_frame(payload);
    put_u32(frame, unpacked);
    return frame;
  }
  void put64(u64 off, u64 v) { std::memcpy(&raw[off], &v, 8); }
  void put32(u64 off, u32 v) { std::memcpy(&raw[off], &v, 4); }
  u32 unpacked = 0;
};

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cpu().reset();
    heap_start = heap_limit = heap_next = 0;
    heap_live_count = 0;
    port_io_hooks = {bus_in8, bus_out8, bus_out16};
    serial_port_base = kCom1;
    out = fake_cpu().map_phys(kOut, 0x800000);
  }
  void TearDown() override { serial_port_base = 0; }
  kernel_payload describe(const std::vector<u8> &frame, const Fixture &f) {
    return {frame.data(), (u32)frame.size(), f.unpacked, f.window};
  }
  template <typename T>
  T at(u64 off) {
    // Copying into a local allows offsets that are not aligned for T.
    T v;
    std::memcpy(&v, out + off, sizeof v);
    return v;
  }
  static constexpr u64 kOut = 0x4000000;
  u8 *out;
};

TEST_F(Unpack, PlacesSegmentsAndRelocatesAtAShift) {
  Fixture f;
  auto frame = f.build();
  const u64 virt = 0x1000000 + 0x2a00000;
  const u64 delta = virt - 0x1000000;
  last_error.clear();
  // The result is the entry point as an offset into the image: 0x1000040 - 0x1000000 = 0x40.
  EXPECT_EQ(unpack_payload(describe(frame, f), kOut, virt, record_error), 0x40u);
  EXPECT_EQ(last_error, "");
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_next, heap_start);
  // Segment 2 moved to its physical place, with its inverse field shrunk.
  for (u64 i = 0x20; i < 0x2000; i += 0x111) EXPECT_EQ(out[Fixture::kSeg2 + i], f.raw[Fixture::kSegOff + 0x1000 + i]);
  // The shift is 0x2a00000, so the low half of this field goes from 0x81000040 to 0x83a00040.
  EXPECT_EQ(at<u64>(0x100), Fixture::kText + 0x40 + delta);
  EXPECT_EQ(at<u32>(0x200), (u32)(Fixture::kText + 0x80 + delta));
  // Inverse fields have the shift subtracted, modulo 2^32: 0x1234 becomes 0xfd601234.
  EXPECT_EQ(at<u32>(Fixture::kSeg2 + 0x10), (u32)(0x1234 - delta));
}

TEST_F(Unpack, NoShiftReadsNoTable) {
  Fixture f;
  f.window = 0;  // any relocation would now be fatal
  auto frame = f.build();
  // The virtual address equals the linked physical one, so the shift is 0 and the fields keep
  // their link values.
  EXPECT_EQ(unpack_payload(describe(frame, f), kOut, 0x1000000, record_error), 0x40u);
  EXPECT_EQ(at<u64>(0x100), Fixture::kText + 0x40);
}

TEST_F(Unpack, RelocationWindowUpperBoundIsInclusive) {
  Fixture f;
  f.window = 0x200;  // the 32-bit field sits exactly at the bound
  auto frame = f.build();
  kernel_payload pl = describe(frame, f);
  // Only the inverse field (at 2 MiB) is outside: it comes second.
  EXPECT_DEATH(unpack_payload(pl, kOut, 0x3000000, record_error), "inverse 32-bit relocation outside of kernel!");
  // The 32-bit field at 0x200 is now one past the bound and, being read first, is reported before
  // the inverse one.
  f.window = 0x1ff;
  frame = f.build();
  // The payload description holds a pointer into the frame and a copy of the window, so both
  // changes call for a new one.
  pl = describe(frame, f);
  // The leading newline matters: without it the pattern would also match the inverse message,
  // which contains the same words.
  EXPECT_DEATH(unpack_payload(pl, kOut, 0x3000000, record_error), "\n32-bit relocation outside of kernel!");
}

TEST_F(Unpack, FatalElfFailuresIgnoreTheCallback) {
  Fixture f;
  // 1 MiB is a power of two but not a multiple of 2 MiB.
  auto frame = f.build(0x100000);
  EXPECT_DEATH(unpack_payload(describe(frame, f), kOut, 0x1000000, record_error),
               "Alignment of LOAD segment isn't multiple of 2MB");
  f.raw.clear();
  Fixture g;
  g.build();
  // The damage is done before compression, so decoding succeeds and the ELF check is what fails.
  g.raw[0] = 'X';
  std::vector<u8> payload = g.raw;
  // Three zeros form a table whose lists are all empty.
  for (int i = 0; i < 3; i++) put_u32(payload, 0);
  g.unpacked = (u32)payload.size();
  auto bad = zstd_frame(payload);
  put_u32(bad, g.unpacked);
  EXPECT_DEATH(unpack_payload(describe(bad, g), kOut, 0x1000000, record_error), "Kernel is not a valid ELF file");
}

TEST_F(Unpack, DecoderErrorsGoToTheCallbackAndReleaseTheHeap) {
  Fixture f;
  auto frame = f.build();
  auto flipped = frame;
  flipped[flipped.size() - 10] ^= 0x01;  // inside the checksum
  last_error.clear();
  EXPECT_EQ(unpack_payload(describe(flipped, f), kOut, 0x1000000, record_error), ~0ull);
  EXPECT_EQ(last_error, "ZSTD-compressed data is corrupt");
  EXPECT_EQ(heap_live_count, 0);
  auto nomagic = frame;
  // The frame starts with its magic number, so changing the first byte makes the format
  // unrecognisable.
  nomagic[0] ^= 0xff;
  EXPECT_EQ(unpack_payload(describe(nomagic, f), kOut, 0x1000000, record_error), ~0ull);
  EXPECT_EQ(last_error, "Input is not in the ZSTD format (wrong magic bytes)");
  heap_limit = heap_start + 64;  // workspace cannot fit
  EXPECT_EQ(unpack_payload(describe(frame, f), kOut, 0x1000000, record_error), ~0ull);
  EXPECT_EQ(last_error, "Out of memory while allocating zstd_dctx");
  EXPECT_EQ(heap_live_count, 0);
}

TEST(ZstdWorkspace, CoversTheDecoderContext) {
  // The static context must fit; a workspace one 64-byte unit smaller must not.
  std::vector<u8> w(zstd_workspace_size + 64);
  // Rounding up to 64 bytes can skip at most 63, which the extra 64 in the vector cover.
  void *p = reinterpret_cast<void *>((reinterpret_cast<u64>(w.data()) + 63) & ~63ull);
  EXPECT_NE(zstd_init_static(p, zstd_workspace_size), nullptr);
  // Ties the constant to the library from below as well, so an oversized workspace also fails the
  // test.
  EXPECT_EQ(zstd_init_static(p, zstd_workspace_size - 64), nullptr);
}

}  // namespace
