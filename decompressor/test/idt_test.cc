// The decompressor's exception table: gate encoding, the early and full
// tables, their removal, and the entry stubs run natively (a hand-built
// interrupt frame, IRETQ back) with the NMI tally; native CPUID and port
// instructions delivered as #VC through the installed gates.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "coco/ghcb.h"
#include "coco/sev_setup.h"
#include "coco/test/sev_test_support.h"
#include "decompressor/idt.h"
#include "fakes/hypervisor/fake_hypervisor.h"

namespace {
std::vector<desc_ptr> loads;  // every LIDT operand
pt_regs seen_frame;
u64 seen_error = 0;
bool edit_frame = false;
}  // namespace

extern "C" {
void idt_load(const desc_ptr *p) { loads.push_back(*p); }

// The page-fault handler behind pf_entry_stub: records, and may change the
// interrupted registers.
void page_fault_mapper(pt_regs *regs, u64 error_code) {
  seen_frame = *regs;
  seen_error = error_code;
  if (edit_frame) {
    regs->ax = 0xa1;
    regs->bx = 0xb2;
    regs->cx = 0xc3;
    regs->dx = 0xd4;
    regs->ip += 3;
  }
}

// Enters `stub` as the processor would (SS, RSP, RFLAGS, CS, RIP and, when
// `with_error`, the error code), with the general registers loaded from
// `regs` (pt_regs order); after its IRETQ stores them back into `regs`. The
// instruction at the resume point adds 1 to R11.
// The frame starts 8 bytes below a 16-byte boundary so that the hosted
// handler is called on an ABI-aligned stack.
void stub_roundtrip(void (*stub)(), pt_regs *regs, u64 error_code, u64 with_error);
}

asm(R"(
	.text
	.globl stub_roundtrip
stub_roundtrip:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi
	movq %rsp, %rax
	andq $-16, %rsp
	subq $8, %rsp
	xorl %r8d, %r8d
	movw %ss, %r8w
	pushq %r8
	pushq %rax
	pushfq
	xorl %r8d, %r8d
	movw %cs, %r8w
	pushq %r8
	leaq 2f(%rip), %r8
	pushq %r8
	testq %rcx, %rcx
	jz 1f
	pushq %rdx
1:	pushq %rdi
	movq 0*8(%rsi), %r15
	movq 1*8(%rsi), %r14
	movq 2*8(%rsi), %r13
	movq 3*8(%rsi), %r12
	movq 4*8(%rsi), %rbp
	movq 5*8(%rsi), %rbx
	movq 6*8(%rsi), %r11
	movq 7*8(%rsi), %r10
	movq 8*8(%rsi), %r9
	movq 9*8(%rsi), %r8
	movq 10*8(%rsi), %rax
	movq 11*8(%rsi), %rcx
	movq 12*8(%rsi), %rdx
	movq 14*8(%rsi), %rdi
	movq 13*8(%rsi), %rsi
	ret
2:	incq %r11                 /* 3 bytes: a handler that advances ip by 3 skips it */
	xchgq %rsi, (%rsp)
	movq %r15, 0*8(%rsi)
	movq %r14, 1*8(%rsi)
	movq %r13, 2*8(%rsi)
	movq %r12, 3*8(%rsi)
	movq %rbp, 4*8(%rsi)
	movq %rbx, 5*8(%rsi)
	movq %r11, 6*8(%rsi)
	movq %r10, 7*8(%rsi)
	movq %r9, 8*8(%rsi)
	movq %r8, 9*8(%rsi)
	movq %rax, 10*8(%rsi)
	movq %rcx, 11*8(%rsi)
	movq %rdx, 12*8(%rsi)
	movq %rdi, 14*8(%rsi)
	popq %rax
	movq %rax, 13*8(%rsi)
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
)");

namespace {

u64 gate_handler(const gate_struct &g) {
  return g.offset_low | (u64)g.offset_middle << 16 | (u64)g.offset_high << 32;
}

bool gate_present(const gate_struct &g) { return g.bits & 0x8000; }

class IdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sev_test_reset();
    std::memset(early_idt_gates, 0, sizeof(early_idt_gates));
    early_idt_pointer = {0x1ff, 0};
    early_nmi_tally = 0;
    loads.clear();
    edit_frame = false;
  }
};

TEST_F(IdtTest, GateEncoding) {
  set_idt_gate(5, 0x123456789abcdef0ull);
  const u8 expect[16] = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&early_idt_gates[5], expect, 16), 0);
}

TEST_F(IdtTest, EarlyTableHasOnlyTheVcGate) {
  install_early_idt();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].size, 0x1ff);
  EXPECT_EQ(loads[0].address, reinterpret_cast<u64>(early_idt_gates));
  for (u32 v = 0; v < EARLY_IDT_ENTRIES; v++) EXPECT_EQ(gate_present(early_idt_gates[v]), v == 29) << v;
  EXPECT_EQ(gate_handler(early_idt_gates[29]), reinterpret_cast<u64>(&vc_entry_stub_early));
  EXPECT_EQ(early_idt_gates[29].segment, 0x10);
}

TEST_F(IdtTest, FullTable) {
  for (bool es : {false, true}) {
    SetUp();
    cached_sev_status_msr = es ? SEV_STATUS_SEV | SEV_STATUS_SEV_ES : SEV_STATUS_SEV;
    install_early_idt();
    install_full_idt();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1].address, reinterpret_cast<u64>(early_idt_gates));
    EXPECT_EQ(gate_handler(early_idt_gates[14]), reinterpret_cast<u64>(&pf_entry_stub));
    EXPECT_EQ(gate_handler(early_idt_gates[2]), reinterpret_cast<u64>(&nmi_entry_stub));
    EXPECT_EQ(early_idt_gates[2].bits, 0x8f00);
    // The early stub is gone either way; without SEV-ES no #VC gate at all.
    EXPECT_EQ(gate_present(early_idt_gates[29]), es);
    EXPECT_EQ(gate_handler(early_idt_gates[29]), es ? reinterpret_cast<u64>(&vc_entry_stub) : 0);
  }
}

TEST_F(IdtTest, DropRetiresTheGhcbThenEmptiesTheTable) {
  fake_cpu().set_cpuid(0, {1, 0, 0, 0});
  fake_cpu().set_cpuid(1, {0, 0, 1u << 30, 0});  // RDRAND
  install_full_idt();
  ASSERT_TRUE(prepare_boot_ghcb());
  drop_exception_handlers();
  EXPECT_EQ(active_ghcb, nullptr);
  EXPECT_EQ(paging_double().calls, (std::vector<std::string>{"unencrypted", "encrypted", "absent"}));
  EXPECT_EQ(loads.back().size, 0);
  EXPECT_EQ(loads.back().address, 0u);
}

pt_regs sample_regs() {
  pt_regs r = {};
  u64 *slots = reinterpret_cast<u64 *>(&r);
  for (int i = 0; i < 15; i++) slots[i] = 0x1111111111111111ull * (i + 1) ^ 0x0f0f;
  return r;
}

TEST_F(IdtTest, NmiStubCountsAndResumesWithEveryRegister) {
  for (int i = 0; i < 3; i++) {
    pt_regs regs = sample_regs(), expect = sample_regs();
    expect.r11 += 1;
    stub_roundtrip(nmi_entry_stub, &regs, 0, 0);
    EXPECT_EQ(std::memcmp(&regs, &expect, 15 * 8), 0);
  }
  EXPECT_EQ(early_nmi_tally, 3u);
}

TEST_F(IdtTest, StubPassesTheFrameAndErrorCode) {
  pt_regs regs = sample_regs();
  stub_roundtrip(pf_entry_stub, &regs, 0x2, 1);
  EXPECT_EQ(seen_error, 0x2u);
  EXPECT_EQ(seen_frame.orig_ax, 0x2u);
  pt_regs sent = sample_regs();
  EXPECT_EQ(std::memcmp(&seen_frame, &sent, 15 * 8), 0);
  u16 cs;
  asm("movw %%cs, %0" : "=r"(cs));
  EXPECT_EQ(seen_frame.cs, cs);
}

TEST_F(IdtTest, HandlerEditsOfTheFrameTakeEffect) {
  edit_frame = true;
  pt_regs regs = sample_regs();
  stub_roundtrip(pf_entry_stub, &regs, 0x2, 1);
  EXPECT_EQ(regs.ax, 0xa1u);
  EXPECT_EQ(regs.bx, 0xb2u);
  EXPECT_EQ(regs.cx, 0xc3u);
  EXPECT_EQ(regs.dx, 0xd4u);
  EXPECT_EQ(regs.si, sample_regs().si);
  EXPECT_EQ(regs.r11, sample_regs().r11);  // resumed past the instruction at ip
}

// Native trap mode: CPUID (made to fault) and port instructions (which fault
// in user mode) are delivered as #VC through gate 29 of the installed table,
// into the real vc_entry_stub and the full handler, and IRETQ resumes them.
constexpr long ARCH_SET_CPUID = 0x1012;  // arch_prctl: 0 makes CPUID fault

u64 vc_exit_code_at(const u8 *ip) {
  if (ip[0] == 0x0f && ip[1] == 0xa2) return VMEXIT_CPUID;
  size_t i = 0;
  while (ip[i] == 0x66 || ip[i] == 0xf3 || ip[i] == 0xf2) i++;
  u8 op = ip[i];
  if ((op >= 0x6c && op <= 0x6f) || (op >= 0xe4 && op <= 0xe7) || (op >= 0xec && op <= 0xef)) return VMEXIT_IOIO;
  return 0;
}

void deliver_vc(int, siginfo_t *, void *ctx) {
  greg_t *g = static_cast<ucontext_t *>(ctx)->uc_mcontext.gregs;
  u64 exit_code = vc_exit_code_at(reinterpret_cast<const u8 *>(g[REG_RIP]));
  if (!exit_code) std::abort();
  // Below the interrupted code's red zone; 8 off a 16-byte boundary so that
  // the hosted handler is called on an ABI-aligned stack.
  u64 *sp = reinterpret_cast<u64 *>(((g[REG_RSP] - 128) & ~15ull) - 8);
  u16 cs, ss;
  asm("movw %%cs, %0; movw %%ss, %1" : "=r"(cs), "=r"(ss));
  *--sp = ss;
  *--sp = g[REG_RSP];
  *--sp = g[REG_EFL];
  *--sp = cs;
  *--sp = g[REG_RIP];
  *--sp = exit_code;
  g[REG_RSP] = reinterpret_cast<greg_t>(sp);
  const gate_struct &gate = early_idt_gates[29];
  g[REG_RIP] = gate.offset_low | (u64)gate.offset_middle << 16 | (u64)gate.offset_high << 32;
}

// Faults delivered as #VC while alive; off again at the end of the scope.
struct NativeTrap {
  struct sigaction old = {};
  bool active = false;
  bool on() {
    static std::vector<u8> alt(1 << 16);
    stack_t ss = {};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = deliver_vc;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, &old);
    active = true;
    if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) == 0) return true;
    off();
    return false;
  }
  void off() {
    if (!active) return;
    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
    sigaction(SIGSEGV, &old, nullptr);
    active = false;
  }
  ~NativeTrap() { off(); }
};

TEST_F(IdtTest, NativeCpuidRaisesVcIntoTheEarlyHandler) {
  fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
  install_early_idt();
  NativeTrap trap;
  if (!trap.on()) GTEST_SKIP() << "no CPUID faulting on this processor";
  u32 a = 0x80000000, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  trap.off();
  EXPECT_EQ(a, 0x8000001fu);
  EXPECT_EQ(fake_hv().msr_requests().size(), 4u);  // the MSR protocol, no GHCB
  EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(IdtTest, NativeInstructionsRaiseVcIntoTheFullHandler) {
  cached_sev_status_msr = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
  negotiated_ghcb_version = 2;
  fake_cpu().set_cpuid(0x8000001f, {0xb, 51, 0x1234, 0x5678});
  fake_hv().port_in[0x3fd] = {0x60};
  install_full_idt();

  NativeTrap trap;
  if (!trap.on()) GTEST_SKIP() << "no CPUID faulting on this processor";

  u32 a = 0x8000001f, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  u8 lsr;
  asm volatile("inb %%dx, %%al" : "=a"(lsr) : "d"(0x3fd));
  asm volatile("outb %%al, %%dx" ::"a"(0x41), "d"(0x3f8));
  static u8 text[5000];
  for (size_t i = 0; i < sizeof text; i++) text[i] = (u8)i;
  u64 si = reinterpret_cast<u64>(text), count = sizeof text;
  asm volatile("rep outsb" : "+S"(si), "+c"(count) : "d"(0x80) : "memory");

  trap.off();

  EXPECT_EQ(a, 0xbu);
  EXPECT_EQ(b, 51u);
  EXPECT_EQ(c, 0x1234u);
  EXPECT_EQ(d, 0x5678u);
  EXPECT_EQ(lsr, 0x60);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(si, reinterpret_cast<u64>(text) + sizeof text);
  auto &ports = fake_hv().ports;
  ASSERT_EQ(ports.size(), 2u + 3u);  // IN, OUT, then the string in three passes
  EXPECT_EQ(ports[1].values, std::vector<u64>{0x41});
  EXPECT_EQ(ports[2].values.size(), 2032u);
  EXPECT_EQ(ports[4].values.size(), 936u);
  EXPECT_EQ(ports[4].values.back(), (u64)(u8)(sizeof text - 1));
  EXPECT_EQ(active_ghcb, &decompressor_ghcb);
}

}  // namespace
