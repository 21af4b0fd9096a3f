// Doubles and helpers of the paging host tests.
#include "decompressor/test/paging_test_util.h"

#include <cstdio>

#include "decompressor/console.h"
#include "decompressor/params.h"

// Replaces the processor, serial port and boot services around the paging code with recording
// fakes. Tests call paging_reset() first, then place boot parameters, command line and tables in
// fake memory; the code under test calls the extern "C" doubles, which log their arguments and the
// state at that moment in the shared PagingDoubles. walk() and entry_ref() read the tables
// independently of the code being tested.
PagingDoubles &paging_doubles() {
  static PagingDoubles d;
  return d;
}

std::string &serial_capture() {
  static std::string s;
  return s;
}

namespace {
constexpr u16 kCom1 = 0x3f8;
// Port base + 5 is the UART's line status register, and 0x20 reports an empty transmit register,
// so a wait for it ends at once.
u8 bus_in8(u16 port) { return port == kCom1 + 5 ? 0x20 : 0xff; }
void bus_out8(u8 v, u16 port) {
  if (port != kCom1 || v == '\r') return;
  serial_capture().push_back((char)v);
  // Death tests match what the dying child process writes to stderr; its copy of serial_capture()
  // is lost to the parent.
  std::fputc(v, stderr);
}
void bus_out16(u16, u16) {}
std::string hex(u64 v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}
}  // namespace

void paging_reset() {
  fake_cpu().reset();
  paging_doubles() = PagingDoubles{};
  serial_capture().clear();
  port_io_hooks = {bus_in8, bus_out8, bus_out16};
  serial_port_base = kCom1;
  console_cols = console_rows = 0;
  active_boot_params = nullptr;
  five_level_paging = 0;
  top_level_shift = 39;
  p4d_entry_count = 1;
  trampoline_area = 0;
  pte_address_bits = 0x000fffffffffffffull;
  encryption_bit_mask = 0;
  identmap_info = {};
  identmap_pool = {};
  identmap_top = 0;
}

boot_params *fake_boot_params(u64 phys) {
  auto *bp = reinterpret_cast<boot_params *>(fake_cpu().map_phys(phys, sizeof(boot_params)));
  active_boot_params = bp;
  return bp;
}

void fake_cmdline(boot_params *bp, u64 phys, const std::string &line) {
  // Reuse a range already there: the fake reads the first range holding an address.
  u8 *p = nullptr;
  for (auto &r : fake_cpu().ranges)
    if (r.base == phys && r.bytes.size() >= line.size() + 1) p = r.bytes.data();
  if (!p) p = fake_cpu().map_phys(phys, 0x1000 > line.size() + 1 ? 0x1000 : line.size() + 1);
  std::memcpy(p, line.c_str(), line.size() + 1);
  // The address is split into halves: 0x140000000 becomes 0x40000000 here and 1 in the extension
  // field.
  bp->hdr.cmd_line_ptr = (u32)phys;
  bp->ext_cmd_line_ptr = (u32)(phys >> 32);
}

// The table address must be free of flag bits. An index above 511 reaches into the page that
// follows.
u64 &entry_ref(u64 table, unsigned index) { return *phys_ptr<u64>(table + 8 * index); }

Leaf walk(u64 top, u64 va) {
  const u64 mask = 0x000ffffffffff000ull & ~encryption_bit_mask;
  u64 table = top;
  for (int level = five_level_paging ? 5 : 4; level >= 1; level--) {
    unsigned shift = 12 + 9 * (level - 1);
    u64 e = entry_ref(table, (va >> shift) & 511);
    // The raw entry is returned even when nothing is mapped, so tests can check what an absent
    // entry still holds.
    if (!(e & PTE_PRESENT)) return {false, e, 0, 0};
    u64 size = 1ull << shift;
    if (level == 1 || (level <= 3 && (e & PTE_LARGE)))
      return {true, e, size, (e & mask & ~(size - 1)) + (va & (size - 1))};
    table = e & mask;
  }
  return {};
}

extern "C" {
u64 encryption_bit_mask = 0;

void make_page_shared(u64 address) {
  auto &d = paging_doubles();
  d.calls.push_back("shared:" + hex(address));
  // Records the entry as it is during the call, which shows whether the encryption bit changed
  // before or after it.
  d.entry_at_call.push_back(walk(identmap_top, address).entry);
}
void make_page_private(u64 address) {
  auto &d = paging_doubles();
  d.calls.push_back("private:" + hex(address));
  d.entry_at_call.push_back(walk(identmap_top, address).entry);
}
bool on_boot_ghcb_page(u64 address) { return (address & ~0xfffull) == paging_doubles().ghcb_page; }
u64 map_cc_blob_and_check_cbit(u64 top_table) {
  paging_doubles().calls.push_back("cc_blob:" + hex(top_table) + " cr3:" + hex(fake_cpu().cr3));
  return top_table;
}
void refuse_unsupported_snp() { paging_doubles().calls.push_back("refuse cr3:" + hex(fake_cpu().cr3)); }

// Does what the real trampoline does to the processor state, after keeping
// what the tests inspect.
void level_switch_call(u64 code, u64 top_table) {
  auto &d = paging_doubles();
  d.calls.push_back("switch");
  d.switch_code = code;
  d.switch_table = top_table;
  u8 *area = phys_ptr<u8>(code - 0x1000);
  // The copy has to be made here, because the caller restores the low-memory area after the
  // switch.
  d.area_at_switch.assign(area, area + 0x2000);
  if (d.guarded) {
    u8 *g = phys_ptr<u8>(d.guarded);
    d.guarded_at_switch.assign(g, g + 0x1000);
  }
  auto &cpu = fake_cpu();
  cpu.cr3 = top_table;
  // Toggling LA57 serves both directions, from four levels to five and back.
  cpu.cr4 ^= 1ull << 12;
  cpu.msrs[0xc0000080] |= 1ull << 8;
}
}

identmap_layout identmap_image_layout() { return paging_doubles().layout; }
