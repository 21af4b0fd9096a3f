// The 32-bit SEV code run for real in 32-bit compatibility mode of this
// process. The test executable is not position-independent, so its code and
// data lie below 4 GiB; privileged and SEV instructions fault and a signal
// handler plays the processor and the fake hypervisor: WRMSR/RDMSR on the
// fake MSRs, VMGEXIT into the fake hypervisor, LIDT recorded, CR0 accesses,
// HLT, and CPUID (with CPUID faulting on) delivered as #VC through the gate
// that load_vc_idt_32 wrote.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "coco/insn/insn.h"
#include "coco/insn/insn_attr.h"
#include "coco/sev_setup.h"
#include "coco/test/sev_test_support.h"
#include "coco/vc_handlers.h"

extern "C" {
// Register block of a compat-mode call: loaded before, stored after.
struct Regs32 {
  u32 eax, ebx, ecx, edx, esi, edi, ebp;
};
Regs32 call32_regs;
u32 call32_target;
u64 call32_saved_rsp;
u32 call32_stack_top;
// Calls call32_target in compatibility mode with call32_regs.
void call32();
}

asm(R"(
	.text
	.globl call32
call32:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, call32_saved_rsp(%rip)
	movl call32_stack_top(%rip), %esp
	subl $8, %esp
	movl $thunk32, (%rsp)
	movw $0x23, 4(%rsp)
	lcall *(%rsp)
	movq call32_saved_rsp(%rip), %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret

	.code32
thunk32:
	movl $0x2b, %eax             /* flat user data: DS is null in 64-bit code */
	movl %eax, %ds
	movl %eax, %es
	movl call32_regs+4, %ebx
	movl call32_regs+8, %ecx
	movl call32_regs+12, %edx
	movl call32_regs+16, %esi
	movl call32_regs+20, %edi
	movl call32_regs+24, %ebp
	movl call32_regs+0, %eax
	call *call32_target
	movl %eax, call32_regs+0
	movl %ebx, call32_regs+4
	movl %ecx, call32_regs+8
	movl %edx, call32_regs+12
	movl %esi, call32_regs+16
	movl %edi, call32_regs+20
	movl %ebp, call32_regs+24
	lret
	.code64
)");

namespace {

constexpr long ARCH_SET_CPUID = 0x1012;  // arch_prctl: 0 makes CPUID fault

// What the trap handler saw and does.
struct Platform {
  std::vector<std::pair<u16, u32>> lidt;  // (limit, base)
  std::vector<u32> cr0_writes;
  u32 cr0 = 0x11;
  bool cbit_wrong = false;                // the new tables decrypt wrongly
  u64 vc_exit_code = 0x72;                // error code of the next #VC
  unsigned resume_after_terminate = 0;    // hypervisor resumes the guest this often
  unsigned halts = 0;
  bool terminated = false;
  GuestTerminated reason{};
  bool stopped_halted = false;
};
Platform plat;
sigjmp_buf stop_env;

greg_t *reg32(greg_t *g, int n) {
  static const int map[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};
  return &g[map[n]];
}

u32 r32(greg_t *g, int n) { return (u32)*reg32(g, n); }

void stop() { siglongjmp(stop_env, 1); }

void on_trap(int sig, siginfo_t *si, void *ctx) {
  auto *uc = static_cast<ucontext_t *>(ctx);
  greg_t *g = uc->uc_mcontext.gregs;
  auto *ip = reinterpret_cast<u8 *>(g[REG_RIP]);
  if (ip[0] == 0x0f && ip[1] == 0xa2) {  // CPUID: #VC through gate 29
    u32 *sp = reinterpret_cast<u32 *>((u64)r32(g, 4));
    *--sp = (u32)g[REG_EFL];
    *--sp = (u32)(g[REG_CSGSFS] & 0xffff);
    *--sp = (u32)g[REG_RIP];
    *--sp = (u32)plat.vc_exit_code;
    *reg32(g, 4) = reinterpret_cast<u64>(sp);
    u32 base = plat.lidt.back().second;
    const u32 *gate = reinterpret_cast<const u32 *>((u64)base + 29 * 8);
    g[REG_RIP] = (gate[0] & 0xffff) | (gate[1] & 0xffff0000);
  } else if (ip[0] == 0x0f && ip[1] == 0x30) {  // WRMSR
    hw_wrmsr(r32(g, 1), (u64)r32(g, 2) << 32 | r32(g, 0));
    g[REG_RIP] += 2;
  } else if (ip[0] == 0x0f && ip[1] == 0x32) {  // RDMSR
    u64 v = hw_rdmsr(r32(g, 1));
    *reg32(g, 0) = (u32)v;
    *reg32(g, 2) = (u32)(v >> 32);
    g[REG_RIP] += 2;
  } else if (ip[0] == 0xf3 && ip[1] == 0x0f && ip[2] == 0x01 && ip[3] == 0xd9) {  // VMGEXIT
    g[REG_RIP] += 4;
    try {
      sev_vmgexit();
    } catch (const GuestTerminated &t) {
      plat.terminated = true;
      plat.reason = t;
      if (plat.resume_after_terminate == 0) stop();
      plat.resume_after_terminate--;
    }
  } else if (ip[0] == 0xf4) {  // HLT
    plat.halts++;
    g[REG_RIP] += 1;
    if (!plat.terminated) {
      plat.stopped_halted = true;
      stop();
    }
  } else if (ip[0] == 0x0f && ip[1] == 0x20 && (ip[2] & 0xf8) == 0xc0) {  // MOV r32, CR0
    *reg32(g, ip[2] & 7) = plat.cr0;
    g[REG_RIP] += 3;
  } else if (ip[0] == 0x0f && ip[1] == 0x22 && (ip[2] & 0xf8) == 0xc0) {  // MOV CR0, r32
    u32 v = r32(g, ip[2] & 7);
    bool paging_on = (v & 0x80000000) && !(plat.cr0 & 0x80000000);
    plat.cr0 = v;
    plat.cr0_writes.push_back(v);
    if (paging_on && plat.cbit_wrong) cbit_check_value ^= 0x1;  // read back as other bytes
    g[REG_RIP] += 3;
  } else if (ip[0] == 0x0f && ip[1] == 0x01 && (ip[2] >> 3 & 7) == 3) {  // LIDT m
    insn in;
    if (decode_instruction(&in, ip, 15, INSN_MODE_32) || (in.modrm.value >> 6) == 3) std::abort();
    u32 addr = r32(g, in.modrm.value & 7) + (u32)in.displacement.value;
    u16 limit;
    u32 base;
    std::memcpy(&limit, reinterpret_cast<void *>((u64)addr), 2);
    std::memcpy(&base, reinterpret_cast<void *>((u64)addr + 2), 4);
    plat.lidt.push_back({limit, base});
    g[REG_RIP] += in.length;
  } else {
    std::fprintf(stderr, "sev_head32_test: unexpected signal %d (code %d, address %p) at %p, cs %#llx\n", sig,
                 si->si_code, si->si_addr, (void *)ip, (unsigned long long)(g[REG_CSGSFS] & 0xffff));
    std::abort();
  }
}

class Head32Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fill_insn_table_ptrs();  // the trap handler decodes LIDT
    void *stack = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    call32_stack_top = (u32)(reinterpret_cast<u64>(stack) + (1 << 20) - 64);
    static std::vector<u8> alt(1 << 16);
    stack_t ss = {};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
  }
  void SetUp() override {
    if (reinterpret_cast<u64>(&call32) >> 32 || reinterpret_cast<u64>(&cached_sev_status_msr) >> 32)
      GTEST_SKIP() << "test executable not below 4 GiB";
    sev_test_reset();
    plat = Platform{};
    struct sigaction sa = {};
    sa.sa_sigaction = on_trap;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(SIGSEGV, &sa, &old_segv_);
    sigaction(SIGILL, &sa, &old_ill_);
    fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    fake_cpu().set_cpuid(0x8000001f, {0xb, 51, 0, 0});
    fake_cpu().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
  }
  void TearDown() override {
    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
    sigaction(SIGSEGV, &old_segv_, nullptr);
    sigaction(SIGILL, &old_ill_, nullptr);
  }
  // Runs `fn` in compat mode; false when the guest stopped (terminated or halted).
  template <typename Fn>
  bool run(Fn *fn, Regs32 in = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}) {
    call32_regs = in;
    call32_target = (u32) reinterpret_cast<u64>(fn);
    if (sigsetjmp(stop_env, 1)) {
      syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
      return false;
    }
    call32();
    return true;
  }
  // The stage-0 table loaded and CPUID faulting on; false where the host
  // processor cannot make CPUID fault.
  bool install_vc_table() {
    EXPECT_TRUE(run(load_vc_idt_32));
    return syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) == 0;
  }
  struct sigaction old_segv_, old_ill_;
};

bool same_except_eax(const Regs32 &a, const Regs32 &b) {
  return a.ebx == b.ebx && a.ecx == b.ecx && a.edx == b.edx && a.esi == b.esi && a.edi == b.edi && a.ebp == b.ebp;
}

TEST_F(Head32Test, LoadsTheVcTableWithGate29Only) {
  Regs32 in = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ASSERT_TRUE(run(load_vc_idt_32, in));
  EXPECT_EQ(std::memcmp(&call32_regs, &in, sizeof in), 0);  // every register kept
  ASSERT_EQ(plat.lidt.size(), 1u);
  EXPECT_EQ(plat.lidt[0].first, 0xff);
  EXPECT_EQ(plat.lidt[0].second, (u32) reinterpret_cast<u64>(vc_idt_32));
  u32 h = (u32) reinterpret_cast<u64>(&vc_cpuid_handler_32);
  EXPECT_EQ(vc_idt_32[29][0], (h & 0xffff) | 0x080000);
  EXPECT_EQ(vc_idt_32[29][1], (h & 0xffff0000) | 0x8e00);
  for (int v = 0; v < 32; v++) {
    if (v != 29) {
      EXPECT_EQ(vc_idt_32[v][0] | vc_idt_32[v][1], 0u) << v;
    }
  }
}

TEST_F(Head32Test, EncryptionBitPositionThroughTheMsrProtocol) {
  if (!install_vc_table()) GTEST_SKIP() << "no CPUID faulting on this processor";
  Regs32 in = {0, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ASSERT_TRUE(run(cbit_position_32, in));
  EXPECT_EQ(call32_regs.eax, 51u);
  EXPECT_TRUE(same_except_eax(call32_regs, in));
  // Both leaves answered by the stage-0 handler, four registers each.
  auto req = fake_hv().msr_requests();
  ASSERT_EQ(req.size(), 8u);
  EXPECT_EQ(req[0], 0x8000000000000004ull);
  EXPECT_EQ(req[7], 0x8000001fc0000004ull);
}

TEST_F(Head32Test, NoEncryptionBitWithStatusClearOrWithoutSev) {
  if (!install_vc_table()) GTEST_SKIP() << "no CPUID faulting on this processor";
  fake_cpu().msrs[MSR_SEV_STATUS] = 0;
  ASSERT_TRUE(run(cbit_position_32));
  EXPECT_EQ(call32_regs.eax, 0u);
  // Outside an SEV guest CPUID runs natively (this processor has no SEV).
  syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
  fake_hv().log.clear();
  ASSERT_TRUE(run(cbit_position_32));
  EXPECT_EQ(call32_regs.eax, 0u);
  EXPECT_TRUE(fake_hv().log.empty());
}

TEST_F(Head32Test, HiddenSevTerminatesAndAsksAgainAfterEveryWakeUp) {
  if (!install_vc_table()) GTEST_SKIP() << "no CPUID faulting on this processor";
  fake_cpu().set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
  plat.resume_after_terminate = 2;
  EXPECT_FALSE(run(cbit_position_32));
  EXPECT_EQ(plat.reason.reason_set, 0u);
  EXPECT_EQ(plat.reason.reason_code, 0u);
  auto req = fake_hv().msr_requests();
  ASSERT_EQ(req.size(), 4u + 3u);  // one leaf, then three termination requests
  EXPECT_EQ(req[4], 0x100u);
  EXPECT_EQ(req[6], 0x100u);
  EXPECT_EQ(plat.halts, 2u);
}

TEST_F(Head32Test, Stage0Failures) {
  struct Row {
    u64 exit_code;
    u64 bad_response;  // 0: none
  } rows[] = {
      {0x7b, 0},                                   // not the CPUID exit
      {0x72, 0x8000001f00001005ull},               // bits 29:12 set
      {0x72, 0x8000001f00000006ull},               // wrong code
  };
  for (const Row &r : rows) {
    SetUp();
    if (!install_vc_table()) GTEST_SKIP() << "no CPUID faulting on this processor";
    plat.vc_exit_code = r.exit_code;
    u64 bad = r.bad_response;
    if (bad) fake_hv().tamper_msr = [bad](u64 req, u64 &resp) {
      if ((req & 0xfff) == GHCB_MSR_CPUID_REQ) resp = bad;
    };
    EXPECT_FALSE(run(cbit_position_32));
    EXPECT_TRUE(plat.terminated);
    EXPECT_EQ(fake_hv().msr_requests().back(), 0x100u);
    TearDown();
  }
}

TEST_F(Head32Test, ReadbackWithTheRightBit) {
  Regs32 in = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ASSERT_TRUE(run(cbit_readback_32, in));  // no SEV: nothing at all
  EXPECT_TRUE(plat.cr0_writes.empty());
  cached_sev_status_msr = 1;
  ASSERT_TRUE(run(cbit_readback_32, in));
  EXPECT_EQ(std::memcmp(&call32_regs, &in, sizeof in), 0);
  EXPECT_EQ(plat.cr0_writes, (std::vector<u32>{0x80000001, 0x11}));
}

TEST_F(Head32Test, ReadbackWithAWrongBitHalts) {
  cached_sev_status_msr = 1;
  plat.cbit_wrong = true;
  EXPECT_FALSE(run(cbit_readback_32));
  EXPECT_TRUE(plat.stopped_halted);
  EXPECT_EQ(plat.cr0_writes, std::vector<u32>{0x80000001});
  EXPECT_TRUE(fake_hv().log.empty());  // silent: nothing asked of the hypervisor
}

}  // namespace
