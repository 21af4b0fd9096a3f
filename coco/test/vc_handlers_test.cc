// #VC handlers of the two 64-bit stages against the fake hypervisor, with the
// real decoder: IOIO exit information, string I/O passes, CPUID, RDTSC(P),
// the failures that end the guest, and trap mode through the console.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_setup.h"
#include "coco/test/sev_test_support.h"
#include "coco/vc_handlers.h"
#include "decompressor/console.h"
#include "fakes/hypervisor/vc_trap.h"

namespace {

// Direction flag of RFLAGS: while it is set, string instructions walk down through memory.
constexpr u64 FLAGS_DF = 1u << 10;

class VcTest : public ::testing::Test {
 protected:
  // Gives an SEV-ES guest without the SNP bit. The table-driven tests also call this before each
  // row, so that a GHCB, tamper hook or CPUID table left by one row cannot decide the next.
  void SetUp() override {
    sev_test_reset();
    cached_sev_status_msr = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    negotiated_ghcb_version = 2;
  }
  // One #VC of the full stage on `bytes` with `regs`.
  pt_regs full(std::vector<u8> bytes, pt_regs regs, u64 exit_code) {
    // The frame goes in by value and the changed one comes back. Tests read the returned ip as an
    // offset from the first byte: the instruction's length when it was completed, 0 when it is to
    // run again.
    return vc_trap_run(VcStage::Full, bytes.data(), bytes.size(), regs, exit_code);
  }
  // Both stages give up through the same general request, so one pair of codes covers every
  // refusal. It shows that the guest ended, not which check ended it.
  template <typename F>
  void expect_general_termination(F f) {
    GuestTerminated t = expect_termination(f);
    EXPECT_EQ(t.reason_set, 0u);
    EXPECT_EQ(t.reason_code, 0u);
  }
  // Searches the log backwards for the newest port exit. With none logged it returns all ones,
  // which matches no expected row, so a missing exit fails the comparison.
  u64 last_ioio_info() {
    for (auto it = fake_hv().log.rbegin(); it != fake_hv().log.rend(); ++it)
      if (it->kind == HvCall::Ghcb && it->request == VMEXIT_IOIO) return it->info1;
    return ~0ull;
  }
};

// The expected word is the port shifted left by 16, or'ed with the attribute bits. OUT DX, AL to
// 0x3f8 gives 0x3f80000, plus 0x200 for 64-bit addresses and 0x10 for one byte of data: 0x3f80210.
// An IN adds 1, a string form 4, a repeat prefix 8.
TEST_F(VcTest, IoioExitInformation) {
  struct Row {
    std::vector<u8> bytes;
    u64 dx;
    u64 info;
  } rows[] = {
      {{0xee}, 0x3f8, 0x3f80210},              // OUT DX, AL
      {{0x66, 0xef}, 0x3f8, 0x3f80220},        // OUT DX, AX
      {{0xef}, 0x3f8, 0x3f80240},              // OUT DX, EAX
      {{0xec}, 0x3fd, 0x3fd0211},              // IN AL, DX
      {{0x66, 0xed}, 0x3fd, 0x3fd0221},        // IN AX, DX
      {{0xed}, 0x3fd, 0x3fd0241},              // IN EAX, DX
      {{0xe4, 0x60}, 0, 0x600211},             // IN AL, 0x60
      {{0xe4, 0xf0}, 0, 0xf00211},             // the immediate port is unsigned
      {{0x66, 0xe5, 0x70}, 0, 0x700221},       // IN AX, 0x70
      {{0xe5, 0x80}, 0, 0x800241},             // IN EAX, 0x80
      {{0xe6, 0x80}, 0, 0x800210},             // OUT 0x80, AL
      {{0x66, 0xe7, 0x92}, 0, 0x920220},       // OUT 0x92, AX
      {{0xe7, 0xcf}, 0, 0xcf0240},             // OUT 0xcf, EAX
      {{0x48, 0xed}, 0x10, 0x100241},          // REX.W: still 4 bytes
      {{0xf3, 0xec}, 0x10, 0x100219},          // a repeat prefix is reported only
      {{0x6c}, 0x20, 0x200215},                // INSB
      {{0x66, 0x6d}, 0x20, 0x200225},          // INSW
      {{0x6d}, 0x20, 0x200245},                // INSD
      {{0x6e}, 0x20, 0x200e14},                // OUTSB (DS)
      {{0x66, 0x6f}, 0x20, 0x200e24},          // OUTSW
      {{0x6f}, 0x20, 0x200e44},                // OUTSD
      {{0x67, 0x6c}, 0x20, 0x200115},          // 32-bit addresses
      {{0x67, 0x6f}, 0x20, 0x200d44},
      {{0xf3, 0x6e}, 0x20, 0x200e1c},          // REP OUTSB
      {{0xf2, 0x6d}, 0x20, 0x20024d},          // REPNE INSD counts as repeated
  };
  for (const Row &r : rows) {
    SetUp();
    static u8 memory[64];
    pt_regs regs = {};
    regs.dx = r.dx;
    // String rows need real memory on both sides, as the handler reads through si for OUTS and
    // writes through di for INS.
    regs.si = regs.di = reinterpret_cast<u64>(memory);
    // A count of one lets the repeated string rows move a single element; the other rows ignore
    // it.
    regs.cx = 1;
    pt_regs out = full(r.bytes, regs, VMEXIT_IOIO);
    EXPECT_EQ(last_ioio_info(), r.info) << std::hex << (int)r.bytes[0] << " " << (int)r.bytes.back();
    // Bits 4 and 8 together mark a repeated string form, whose ip depends on the count and is left
    // to the pass tests. A repeat prefix on a plain IN sets only bit 8, so that row is still
    // checked.
    if (!(r.info & 4) || !(r.info & 8)) {
      EXPECT_EQ(out.ip, r.bytes.size());
    }
  }
}

// One- and two-byte reads must merge into the old rax, while a four-byte read clears the upper
// half, as the processor itself does. Writes must send only the bytes the operand covers.
TEST_F(VcTest, PortValuesIntoAndOutOfRax) {
  pt_regs regs = {};
  regs.ax = 0x1122334455667788ull;
  fake_hv().port_in[0x60] = {0xab};
  EXPECT_EQ(full({0xe4, 0x60}, regs, VMEXIT_IOIO).ax, 0x11223344556677abull);
  fake_hv().port_in[0x60] = {0xabcd};
  EXPECT_EQ(full({0x66, 0xe5, 0x60}, regs, VMEXIT_IOIO).ax, 0x112233445566abcdull);
  // The frames returned so far were not stored, so rax still holds the full starting pattern for
  // each of the following calls.
  regs.dx = 0x60;
  fake_hv().port_in[0x60] = {0xab};
  EXPECT_EQ(full({0xed}, regs, VMEXIT_IOIO).ax, 0xabu);  // 4 bytes: zero-extended

  regs.dx = 0x3f8;
  full({0xee}, regs, VMEXIT_IOIO);
  full({0x66, 0xef}, regs, VMEXIT_IOIO);
  full({0xef}, regs, VMEXIT_IOIO);
  auto &p = fake_hv().ports;
  // Entries 0 to 2 are the three reads above; the writes follow from index 3.
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[3].values, std::vector<u64>{0x88});
  EXPECT_EQ(p[4].values, std::vector<u64>{0x7788});
  EXPECT_EQ(p[5].values, std::vector<u64>{0x55667788});
  EXPECT_FALSE(p[3].in);
}

// The shared buffer holds 2032 bytes, so 5000 one-byte elements need passes of 2032, 2032 and 936.
TEST_F(VcTest, RepOutsbInPasses) {
  std::vector<u8> data(5000);
  // The pattern repeats only after 256 bytes, and 2032 is not a multiple of 256, so a pass that
  // restarted at the wrong source address would show up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = (u8)(i * 7);
  pt_regs regs = {};
  regs.dx = 0x3f8;
  regs.cx = 5000;
  regs.si = reinterpret_cast<u64>(data.data());
  std::vector<u64> passes;
  std::vector<u64> sent;
  for (int pass = 0; pass < 3; pass++) {
    // Feeding the returned frame back in stands for the processor running the same instruction
    // again with the reduced cx and the advanced si.
    regs = full({0xf3, 0x6e}, regs, VMEXIT_IOIO);
    passes.push_back(fake_hv().log.back().info2);
    EXPECT_EQ(regs.ip, pass < 2 ? 0u : 2u) << pass;  // stays until the count is done
  }
  EXPECT_EQ(passes, (std::vector<u64>{2032, 2032, 936}));
  EXPECT_EQ(regs.cx, 0u);
  EXPECT_EQ(regs.si, reinterpret_cast<u64>(data.data()) + 5000);
  for (auto &a : fake_hv().ports) sent.insert(sent.end(), a.values.begin(), a.values.end());
  ASSERT_EQ(sent.size(), 5000u);
  for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(sent[i], data[i]) << i;
}

// A zero count still makes the exit, with 0 elements, and then steps over the instruction without
// touching memory or di.
TEST_F(VcTest, RepInswWithZeroCount) {
  u16 buf[4] = {1, 2, 3, 4};
  pt_regs regs = {};
  regs.dx = 0x1f0;
  regs.di = reinterpret_cast<u64>(buf);
  regs = full({0x66, 0xf3, 0x6d}, regs, VMEXIT_IOIO);
  EXPECT_EQ(fake_hv().log.back().info2, 0u);
  EXPECT_EQ(regs.ip, 3u);
  EXPECT_EQ(regs.di, reinterpret_cast<u64>(buf));
  EXPECT_EQ(buf[0], 1);
}

// Three two-byte elements advance di by 6. The fourth array slot stays zero to show that nothing
// is written past the count.
TEST_F(VcTest, RepInswFillsMemory) {
  u16 buf[4] = {};
  pt_regs regs = {};
  regs.dx = 0x1f0;
  regs.cx = 3;
  regs.di = reinterpret_cast<u64>(buf);
  fake_hv().port_in[0x1f0] = {0x1111, 0x2222, 0x3333};
  regs = full({0x66, 0xf3, 0x6d}, regs, VMEXIT_IOIO);
  EXPECT_EQ(buf[0], 0x1111);
  EXPECT_EQ(buf[2], 0x3333);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(regs.di, reinterpret_cast<u64>(buf) + 6);
  EXPECT_EQ(regs.cx, 0u);
  EXPECT_EQ(regs.ip, 3u);
}

// Without a repeat prefix exactly one element moves and cx is neither read nor changed, hence the
// 7 that must survive.
TEST_F(VcTest, OutsbWithoutRepeat) {
  u8 b = 0x5a;
  pt_regs regs = {};
  regs.cx = 7;
  regs.si = reinterpret_cast<u64>(&b);
  regs = full({0x6e}, regs, VMEXIT_IOIO);
  EXPECT_EQ(fake_hv().log.back().info2, 1u);
  EXPECT_EQ(fake_hv().ports.back().values, std::vector<u64>{0x5a});
  EXPECT_EQ(regs.si, reinterpret_cast<u64>(&b) + 1);
  EXPECT_EQ(regs.cx, 7u);
  EXPECT_EQ(regs.ip, 1u);
}

// With the direction flag set, si names the highest element and the values go out from there
// downwards. Three four-byte steps leave si 12 below its start, one word before the array.
TEST_F(VcTest, RepOutsdDownwards) {
  u32 words[3] = {0xaaaa0000, 0xbbbb1111, 0xcccc2222};
  pt_regs regs = {};
  regs.cx = 3;
  regs.flags = FLAGS_DF;
  regs.si = reinterpret_cast<u64>(&words[2]);
  regs = full({0xf3, 0x6f}, regs, VMEXIT_IOIO);
  EXPECT_EQ(fake_hv().ports.back().values, (std::vector<u64>{0xcccc2222, 0xbbbb1111, 0xaaaa0000}));
  EXPECT_EQ(regs.si, reinterpret_cast<u64>(&words[2]) - 12);
  EXPECT_EQ(regs.ip, 2u);
}

// The low half of this count is only 5, so a handler that looked at 32 bits would send 5 elements
// instead of a full pass.
TEST_F(VcTest, RepeatCountAbove32BitsIsServedInPasses) {
  // One pass reads exactly this many bytes, so the huge count never reaches past the array.
  static u8 src[2032];
  pt_regs regs = {};
  regs.cx = (1ull << 32) + 5;
  regs.si = reinterpret_cast<u64>(src);
  regs = full({0xf3, 0x6e}, regs, VMEXIT_IOIO);
  EXPECT_EQ(fake_hv().log.back().info2, 2032u);
  EXPECT_EQ(regs.cx, (1ull << 32) + 5 - 2032);
  EXPECT_EQ(regs.ip, 0u);
}

TEST_F(VcTest, CpuidFromTheHypervisorKeepsAll64Bits) {
  fake_cpu().set_cpuid(0x80000008, {0x3030, 0x1, 0x2, 0x3});
  // Sets bits 32 to 47 in the answer, which makes a copy cut to 32 bits visible in the result.
  fake_hv().tamper_ghcb = [](ghcb *g) { g->save.rax |= 0xffff00000000ull; };
  pt_regs regs = {};
  regs.ax = 0x80000008;
  regs.cx = 0;
  regs.bx = 0x99;
  pt_regs out = full({0x0f, 0xa2}, regs, VMEXIT_CPUID);
  EXPECT_EQ(out.ax, 0xffff00003030ull);
  EXPECT_EQ(out.bx, 1u);
  EXPECT_EQ(out.ip, 2u);
  EXPECT_EQ(active_ghcb, &decompressor_ghcb);  // prepared on first use
}

// An installed table answers before the hypervisor is asked, so the handler finishes without a
// single GHCB exit.
TEST_F(VcTest, CpuidFromTheTable) {
  snp_cpuid_table t = {};
  t.count = 1;
  t.fn[0] = {0x80000000, 0, 0, 0, 0x8000001f, 0x11, 0x22, 0x33, 0};
  snp_cpuid_install(&t);
  pt_regs regs = {};
  regs.ax = 0xffffffff80000000ull;  // the upper half is not part of the leaf
  pt_regs out = full({0x0f, 0xa2}, regs, VMEXIT_CPUID);
  EXPECT_EQ(out.ax, 0x8000001fu);
  EXPECT_EQ(out.dx, 0x33u);
  EXPECT_TRUE(fake_hv().ghcb_exits().empty());
}

// The counter is returned in two halves, low in ax and high in dx. RDTSCP also fills cx and is one
// byte longer, which ip must reflect.
TEST_F(VcTest, Rdtsc) {
  fake_hv().tsc = 0x0123456789abcdefull;
  pt_regs out = full({0x0f, 0x31}, {}, VMEXIT_RDTSC);
  EXPECT_EQ(out.ax, 0x89abcdefu);
  EXPECT_EQ(out.dx, 0x01234567u);
  EXPECT_EQ(out.ip, 2u);
  out = full({0x0f, 0x01, 0xf9}, {}, VMEXIT_RDTSCP);
  EXPECT_EQ(out.cx, fake_hv().tsc_aux);
  EXPECT_EQ(out.ip, 3u);
}

// Rows cover a mismatch between exit code and instruction, exit codes with no handler, undecodable
// bytes, spoiled answers and a GHCB page that cannot be set up. The exception rows carry valid
// CPUID bytes, so the exit code alone must cause the refusal.
TEST_F(VcTest, WhatCannotBeServedEndsTheGuest) {
  struct Row {
    std::vector<u8> bytes;
    u64 exit_code;
    std::function<void()> setup;
  } rows[] = {
      {{0x0f, 0x31}, VMEXIT_CPUID, [] {}},                       // not a CPUID instruction
      {{0x0f, 0xa2}, VMEXIT_RDTSC, [] {}},                       // not RDTSC
      {{0x0f, 0x01, 0xd0}, VMEXIT_RDTSCP, [] {}},                // 0F 01 but not F9
      {{0x90}, VMEXIT_IOIO, [] {}},                              // not a port instruction
      {{0x0f, 0xa2}, 0x40 + 13, [] {}},                            // an intercepted exception
      {{0x0f, 0xa2}, 0x5f, [] {}},
      {{0x0f, 0x0b}, 0x62, [] {}},                                 // an exit it does not serve
      {std::vector<u8>(15, 0x66), VMEXIT_IOIO, [] {}},           // does not decode (no opcode in 15 bytes)
      {{0x0f, 0x31}, VMEXIT_RDTSC, [] { fake_hv().tamper_ghcb = [](ghcb *g) { g->save.valid_bitmap[GHCB_FIELD_BIT(rdx) / 8] = 0; }; }},
      {{0xec}, VMEXIT_IOIO, [] { fake_hv().tamper_ghcb = [](ghcb *g) { g->save.sw_exit_info_1 = 2; }; }},
      {{0xec}, VMEXIT_IOIO, [] { fake_hv().tamper_ghcb = [](ghcb *g) { std::memset(g->save.valid_bitmap, 0, 16); }; }},
      {{0xee}, VMEXIT_IOIO, [] {
         fake_hv().tamper_ghcb = [](ghcb *g) {
           g->save.sw_exit_info_1 = 1;
           g->save.sw_exit_info_2 = 0x80000b0d;  // an exception request is not forwarded
         };
       }},
      {{0x0f, 0xa2}, VMEXIT_CPUID, [] { paging_double().unencrypted_rc = -12; }},  // no GHCB page
  };
  for (auto &r : rows) {
    SetUp();
    // Has to follow SetUp, whose reset would undo the tampering.
    r.setup();
    expect_general_termination([&] { full(r.bytes, {}, r.exit_code); });
  }
}

TEST_F(VcTest, EarlyStage) {
  // Bit 1 of eax must be set here, or the early handler takes the answer for a hidden SEV and ends
  // the guest.
  fake_cpu().set_cpuid(0x8000001f, {0x3, 51, 0, 0});
  pt_regs regs = {};
  regs.ax = 0xffffffff8000001full;
  regs.bx = 0x1234;
  pt_regs out = vc_trap_run(VcStage::Early, (const u8 *)"\x0f\xa2", 2, regs, VMEXIT_CPUID);
  EXPECT_EQ(out.ax, 3u);
  EXPECT_EQ(out.bx, 51u);
  EXPECT_EQ(out.ip, 2u);
  // The MSR protocol returns one register per request, so a leaf costs four.
  EXPECT_EQ(fake_hv().msr_requests().size(), 4u);
  // The early stage must work without the GHCB page and must not prepare it.
  EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(VcTest, EarlyStageFailures) {
  struct Row {
    const char *bytes;
    u64 ax, cx, exit_code;
  } rows[] = {
      {"\x0f\xa2", 7, 1, VMEXIT_CPUID},            // subleaf the MSR protocol cannot express
      {"\x0f\xa2", 0x80000000, 0, VMEXIT_CPUID},   // SEV hidden: highest leaf 0x8000001e
      {"\x0f\xa2", 0x8000001f, 0, VMEXIT_CPUID},   // SEV hidden: bit 1 clear
      {"\x0f\x31", 0, 0, VMEXIT_CPUID},            // not CPUID
      {"\x0f\xa2", 0, 0, VMEXIT_IOIO},             // not the CPUID exit
  };
  for (const Row &r : rows) {
    SetUp();
    // Both leaves are set for every row but matter only to the two that query them: 0x8000001e is
    // one below the SEV leaf, and 0x1 lacks bit 1. The last two rows are refused before any
    // lookup.
    fake_cpu().set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
    fake_cpu().set_cpuid(0x8000001f, {0x1, 0, 0, 0});
    pt_regs regs = {};
    regs.ax = r.ax;
    regs.cx = r.cx;
    expect_general_termination([&] { vc_trap_run(VcStage::Early, (const u8 *)r.bytes, 2, regs, r.exit_code); });
  }
}

// Here real port and CPUID instructions in ordinary code reach the handler, instead of bytes
// passed in by the test. Only EXPECT checks are used, so a failed one still reaches the call that
// turns trap mode off.
TEST_F(VcTest, TrapModeRunsTheConsoleThroughTheGhcb) {
  vc_trap_enable(VcStage::Full);
  serial_port_base = 0x3f8;
  // Line status register, base + 5; 0x20 reports that the transmitter can take a byte.
  fake_hv().port_in[0x3fd] = {0x20, 0x20, 0x20};
  console_write("ok\n");
  std::vector<std::pair<u16, u64>> outs;
  // Status reads are recorded among the ports too, so only writes are kept. The newline is
  // expected as a carriage return and a line feed.
  for (auto &a : fake_hv().ports)
    if (!a.in) outs.push_back({a.port, a.values[0]});
  EXPECT_EQ(outs, (std::vector<std::pair<u16, u64>>{{0x3f8, 'o'}, {0x3f8, 'k'}, {0x3f8, '\r'}, {0x3f8, '\n'}}));
  // CPUID too goes through the full handler.
  fake_cpu().set_cpuid(0, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
  cpuid_regs r = hw_cpuid(0, 0);
  EXPECT_EQ(r.ebx, 0x68747541u);
  vc_trap_disable();
}

}  // namespace
