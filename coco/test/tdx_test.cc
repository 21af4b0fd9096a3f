// TDX wrappers, port I/O by hypercall, page acceptance with its fallbacks,
// and the acceptance dispatch, against the fake TDX module.
#include <gtest/gtest.h>

#include <boot/efi/efi.h>

#include <cstring>
#include <string>
#include <vector>

#include "coco/accept.h"
#include "coco/tdx.h"
#include "decompressor/console.h"
#include "decompressor/cpufeature.h"
#include "decompressor/params.h"
#include "fakes/cpu/fake_cpu.h"
#include "fakes/tdx/fake_tdx.h"

// Exercises the TDX call wrappers, port I/O by hypercall, page acceptance and the search for the
// unaccepted-memory table, all against a fake TDX module that logs the registers of its calls. An
// assembly shim enters tdcall_full_record with known callee-saved values and stores what comes
// back, which C++ cannot observe by itself. The Tdx fixture resets the fakes, the TDX signature
// and the port hooks, and a derived fixture adds EFI tables in fake memory. Fatal paths run as
// death tests that match serial output copied to stderr.
extern "C" void call_full_record_checked(u64 leaf, tdx_module_args *args, u64 *after);

// Calls tdcall_full_record with known callee-saved values and records every
// register it returns with: rbx, r12..r15, then rcx, rdx, r8..r11, rdi.
asm(R"(
	.text
	.globl call_full_record_checked
call_full_record_checked:
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rdx
	movabsq $0x1111111111111111, %rbx
	movabsq $0x1212121212121212, %r12
	movabsq $0x1313131313131313, %r13
	movabsq $0x1414141414141414, %r14
	movabsq $0x1515151515151515, %r15
	call tdcall_full_record
	popq %rax
	movq %rbx, 0(%rax)
	movq %r12, 8(%rax)
	movq %r13, 16(%rax)
	movq %r14, 24(%rax)
	movq %r15, 32(%rax)
	movq %rcx, 40(%rax)
	movq %rdx, 48(%rax)
	movq %r8, 56(%rax)
	movq %r9, 64(%rax)
	movq %r10, 72(%rax)
	movq %r11, 80(%rax)
	movq %rdi, 88(%rax)
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	ret
)");

namespace {

constexpr u64 k4K = 0x1000, k2M = 0x200000, k1G = 0x40000000;

// Leaf 0x21 spells its signature across EBX, EDX and ECX, in that order. When off, the registers
// are all zero, which matches no signature.
void set_tdx_signature(bool on) {
  cpuid_regs r{};
  if (on) {
    std::memcpy(&r.ebx, "Inte", 4);
    std::memcpy(&r.edx, "lTDX", 4);
    std::memcpy(&r.ecx, "    ", 4);
  }
  fake_cpu().set_cpuid(0x21, r, 0);
}

// Global because the port hooks are plain function pointers and cannot carry a test's state.
std::string serial;
// 0x3fd is the line status register of the port at 0x3f8, and 0x20 says that the transmitter is
// empty, so printing does not wait.
u8 bus_in8(u16 port) { return port == 0x3fd ? 0x20 : 0; }
void bus_out8(u8 v, u16 port) {
  // Only writes to the data register are text. Writes to other ports are dropped, so they cannot
  // end up in the captured output.
  if (port == 0x3f8) {
    serial.push_back((char)v);
    std::fputc(v, stderr);
  }
}
void bus_out16(u16, u16) {}

class Tdx : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cpu().reset();
    fake_tdx().reset();
    set_tdx_signature(true);
    // Acceptance keeps the result of its first probe, so both values have to be cleared or the
    // signature set above would not be looked at.
    tdx_platform_probed = tdx_platform = 0;
    acceptance_table = nullptr;
    port_io_hooks = {bus_in8, bus_out8, bus_out16};
    serial_port_base = 0x3f8;
    serial.clear();
  }
  void TearDown() override { serial_port_base = 0; }
};

TEST_F(Tdx, FullRecordRegisterContract) {
  tdx_module_args a;
  // Walks the record as an array of 13 words, which relies on the field order RCX, RDX, R8 to R15,
  // RBX, RDI, RSI. Index 9 is thus R15 with 0x109, and index 12 is RSI with 0x10c.
  u64 *f = &a.rcx;
  for (int i = 0; i < 13; i++) f[i] = 0x100 + i;
  // The fake also overwrites RBX and R12, which the calling convention reserves for the caller.
  // The wrapper has to store the new values in the record and still give the caller its own back.
  fake_tdx().tamper = [](TdxRegs &r) {
    r.rax = 0;
    r.rcx = 0xc1;
    r.r10 = 0xa10;
    r.r12 = 0xa12;
    r.rbx = 0xb0;
    r.rsi = 0x51;
    r.rdi = 0xd1;
  };
  u64 after[12];
  call_full_record_checked(7, &a, after);
  const TdxRegs &seen = fake_tdx().calls.at(0);
  EXPECT_EQ(seen.rax, 7u);
  EXPECT_EQ(seen.rcx, 0x100u);
  EXPECT_EQ(seen.r15, 0x109u);
  EXPECT_EQ(seen.rbx, 0x10au);
  EXPECT_EQ(seen.rdi, 0x10bu);
  EXPECT_EQ(seen.rsi, 0x10cu);
  EXPECT_EQ(a.rcx, 0xc1u);
  EXPECT_EQ(a.r10, 0xa10u);
  EXPECT_EQ(a.r12, 0xa12u);
  EXPECT_EQ(a.rbx, 0xb0u);
  EXPECT_EQ(a.rsi, 0x51u);
  EXPECT_EQ(a.rdi, 0xd1u);
  const u64 saved[5] = {0x1111111111111111, 0x1212121212121212, 0x1313131313131313, 0x1414141414141414,
                        0x1515151515151515};
  for (int i = 0; i < 5; i++) EXPECT_EQ(after[i], saved[i]) << "callee-saved register " << i;
  // Slots 5 to 11 are RCX, RDX, R8 to R11 and RDI. They must come back as zero, so that the
  // module's output reaches the caller only through the record.
  for (int i = 5; i < 12; i++) EXPECT_EQ(after[i], 0u) << "scratch register " << i << " not cleared";
}

TEST_F(Tdx, PlainAndReadback) {
  tdx_module_args a{};
  a.rcx = 1, a.rdx = 2, a.r8 = 3, a.r9 = 4, a.r10 = 5, a.r11 = 6, a.r12 = 99;
  fake_tdx().tamper = [](TdxRegs &r) {
    r.rax = 0x42;
    r.rdx = 0x22;
    r.r11 = 0x66;
  };
  EXPECT_EQ(tdcall_plain(9, &a), 0x42u);
  const TdxRegs &s = fake_tdx().calls.at(0);
  EXPECT_EQ(s.rax, 9u);
  EXPECT_EQ(s.r11, 6u);
  EXPECT_NE(s.r12, 99u);  // only RCX..R11 are loaded
  EXPECT_EQ(a.rdx, 2u);   // nothing written back
  // This variant writes RCX to R11 back into the record. R12 is outside that set and keeps its 99.
  EXPECT_EQ(tdcall_readback(9, &a), 0x42u);
  EXPECT_EQ(a.rdx, 0x22u);
  EXPECT_EQ(a.r11, 0x66u);
  EXPECT_EQ(a.r12, 99u);
}

TEST_F(Tdx, PortIoByHypercall) {
  fake_tdx().ports[0x3fd] = 0x60;
  EXPECT_EQ(tdvmcall_in_byte(0x3fd), 0x60);
  const TdxRegs &in = fake_tdx().calls.back();
  EXPECT_EQ(in.rax, 0u);
  // A mask with one bit per register that the host may see. 0xffcc has bits 2, 3 and 6 to 15: RDX,
  // RBX, RSI, RDI and R8 to R15. RAX, RCX, RSP and RBP stay out.
  EXPECT_EQ(in.rcx, 0xffccu);
  EXPECT_EQ(in.r10, 0u);
  // 30 is the exit reason for an I/O instruction. R12 then holds the size in bytes, R13 the
  // direction (0 read, 1 write), R14 the port and R15 the data.
  EXPECT_EQ(in.r11, 30u);
  EXPECT_EQ(in.r12, 1u);
  EXPECT_EQ(in.r13, 0u);
  EXPECT_EQ(in.r14, 0x3fdu);
  EXPECT_EQ(in.r15, 0u);
  tdvmcall_out_word(0xbeef, 0x1ce);
  const TdxRegs &out = fake_tdx().calls.back();
  EXPECT_EQ(out.r12, 2u);
  EXPECT_EQ(out.r13, 1u);
  EXPECT_EQ(out.r15, 0xbeefu);
  fake_tdx().host_status = 1;
  EXPECT_EQ(tdvmcall_in_byte(0x3fd), 0xff);  // failed read
  tdvmcall_out_byte(0x41, 0x80);             // failed write: no effect, no message
  EXPECT_EQ(fake_tdx().port_writes.back(), (std::pair<u16, u64>{0x80, 0x41}));
}

TEST_F(Tdx, FailedVmcallIsFatal) {
  // This is the status of the call itself, unlike host_status above. A host that refuses the I/O
  // is tolerated, but a failed TDVMCALL stops the guest.
  fake_tdx().vmcall_status = 5;
  EXPECT_DEATH(tdvmcall_out_byte(1, 0x80), "TDVMCALL failed. TDX module bug\\?");
}

TEST_F(Tdx, PortHooksSwapOnlyOnTdx) {
  set_tdx_signature(false);
  tdx_switch_port_io();
  EXPECT_EQ(port_io_hooks.in8, bus_in8);
  // The same function is called again and now switches, so an earlier negative answer was not
  // kept.
  set_tdx_signature(true);
  tdx_switch_port_io();
  EXPECT_EQ(port_io_hooks.in8, tdvmcall_in_byte);
  EXPECT_EQ(port_io_hooks.out8, tdvmcall_out_byte);
  EXPECT_EQ(port_io_hooks.out16, tdvmcall_out_word);
}

// `refuse` lists the exact RCX values, address and level together, that the fake turns down; `ok`
// is the expected return value.
struct AcceptCase {
  const char *name;
  u64 start, end;
  std::vector<u64> refuse;
  bool ok;
  std::vector<u64> want;  // exact RCX sequence; empty + want_count for long ones
  size_t want_count;
};

// Builds the RCX values of a run of pages: the address with the page level in the low bits, 0 for
// 4 KiB, 1 for 2 MiB, 2 for 1 GiB. For example, run(k1G, k2M, 512, 1) covers 512 × 2 MiB = 1 GiB.
std::vector<u64> run(u64 base, u64 step, size_t n, u64 level) {
  std::vector<u64> v;
  for (size_t i = 0; i < n; i++) v.push_back((base + i * step) | level);
  return v;
}

TEST_F(Tdx, AcceptanceFallbackSequences) {
  std::vector<u64> g1_then_2m = {k1G | 2};
  auto rest = run(k1G, k2M, 512, 1);
  g1_then_2m.insert(g1_then_2m.end(), rest.begin(), rest.end());
  // 3 MiB starting at 4 MiB: one 2 MiB page, then the last 1 MiB from 6 MiB as 256 pages of 4 KiB,
  // since a larger page would run past the end.
  std::vector<u64> m3 = {2 * k2M | 1};
  auto smalls = run(3 * k2M, k4K, 256, 0);
  m3.insert(m3.end(), smalls.begin(), smalls.end());
  // 2 MiB refused at 2 MiB: one 4 KiB there, then 4 KiB pages up to 4 MiB, then 2 MiB.
  std::vector<u64> fallback = {k2M | 1};
  auto f4k = run(k2M, k4K, 512, 0);
  fallback.insert(fallback.end(), f4k.begin(), f4k.end());
  fallback.push_back(2 * k2M | 1);

  // A range that is not made of whole pages fails. From 0x1000 to 0x2800 the first page is
  // accepted before the 2 KiB tail fails, so false does not mean that nothing was accepted; a
  // start of 0x1008 fails before any request. Empty and inverted ranges succeed without one.
  AcceptCase cases[] = {
      {"empty", k2M, k2M, {}, true, {}, 0},
      {"inverted", 2 * k2M, k2M, {}, true, {}, 0},
      {"one 1 GiB page", k1G, 2 * k1G, {}, true, {k1G | 2}, 0},
      {"1 GiB refused", k1G, 2 * k1G, {k1G | 2}, true, g1_then_2m, 0},
      {"3 MiB from 4 MiB", 2 * k2M, 2 * k2M + 3 * 0x100000, {}, true, m3, 0},
      {"6 KiB", k4K, k4K + 0x1800, {}, false, {k4K}, 0},
      {"unaligned start", k4K + 8, 2 * k4K, {}, false, {}, 0},
      {"2 MiB refused", k2M, 3 * k2M, {k2M | 1}, true, fallback, 0},
      {"4 KiB refused", 0x5000, 0x7000, {0x6000}, false, {0x5000, 0x6000}, 0},
  };
  for (auto &c : cases) {
    fake_tdx().reset();
    for (u64 r : c.refuse) fake_tdx().refuse.insert(r);
    EXPECT_EQ(accept_range_tdx(c.start, c.end), c.ok) << c.name;
    EXPECT_EQ(fake_tdx().accept_requests, c.want) << c.name;
    // RCX alone carries the request, so the other argument registers have to be zero.
    for (auto &call : fake_tdx().calls) EXPECT_EQ(call.rdx | call.r8 | call.r9 | call.r10 | call.r11, 0u) << c.name;
  }
}

TEST_F(Tdx, DispatchProbesTdxOnce) {
  accept_guest_range(0x100000, 0x101000);
  EXPECT_EQ(fake_tdx().accept_requests.size(), 1u);
  set_tdx_signature(false);  // a later CPUID answer is not looked at again
  accept_guest_range(0x200000, 0x201000);
  EXPECT_EQ(fake_tdx().accept_requests.size(), 2u);
  fake_tdx().refuse.insert(0x300000);
  EXPECT_DEATH(accept_guest_range(0x300000, 0x301000), "TDX: Failed to accept memory\r\n\r\n -- System halted");
}

TEST_F(Tdx, DispatchRefusesUnknownPlatformOnFirstRequest) {
  // The fixture has cleared the probe result, so this request does the probing. With no known way
  // to accept memory the guest has to stop, as the caller would go on to use the pages.
  set_tdx_signature(false);
  EXPECT_DEATH(accept_guest_range(0, k4K), "Cannot accept memory: unknown platform");
}

class AcceptanceTable : public Tdx {
 protected:
  void SetUp() override {
    // The base set-up comes first because it resets the fake processor, on which the mapping below
    // is made.
    Tdx::SetUp();
    std::memset(&bp, 0, sizeof bp);
    active_boot_params = &bp;
    u8 *m = fake_cpu().map_phys(kMem, 0x1000);
    auto *st = reinterpret_cast<efi_system_table_64_t *>(m);
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->nr_tables = 2;
    st->tables = kMem + 0x200;
    auto *t = reinterpret_cast<efi_config_table_64_t *>(m + 0x200);
    // A different GUID in entry 0 makes the search compare entries and not just take the first.
    // System table, entries and bitmap table share one mapped page, at offsets 0, 0x200 and 0x400.
    t[0].guid = ACPI_20_TABLE_GUID;
    t[0].table = 0x1234;
    t[1].guid = UNACCEPTED_BITMAP_TABLE_GUID;
    t[1].table = kMem + 0x400;
    table = reinterpret_cast<efi_unaccepted_memory *>(m + 0x400);
    table->version = 1;
    table->unit_size = k2M;
    bp.efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    bp.efi_info.efi_systab = (u32)kMem;
  }
  static constexpr u64 kMem = 0x7000000;
  boot_params bp;
  efi_unaccepted_memory *table;
};

TEST_F(AcceptanceTable, FoundStoredOrRefused) {
  // Any loader signature other than the 64-bit EFI one means there is no table to look for: the
  // answer is false and nothing is printed.
  bp.efi_info.efi_loader_signature = 0x4c4f4c21;
  EXPECT_FALSE(find_acceptance_table());
  EXPECT_EQ(serial, "");
  bp.efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
  EXPECT_TRUE(find_acceptance_table());
  EXPECT_EQ(acceptance_table, table);
  // A table that is present but of another version stops the guest instead of returning false,
  // which would read as no table at all.
  table->version = 2;
  EXPECT_DEATH(find_acceptance_table(), "Unknown version of unaccepted memory table");
}

}  // namespace
