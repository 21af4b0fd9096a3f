// Fake TDX module behind the TDCALL trap.
#include "fakes/tdx/fake_tdx.h"

#include <boot/coco/tdx.h>

// The trap stores the general registers in one global block, calls the handler and reloads them
// from that block, so whatever the handler edits is what the caller sees. The handler records the
// incoming registers, then answers page acceptance, port I/O or an error. One block serves every
// trap, so calls must not overlap.
FakeTdx &fake_tdx() {
  static FakeTdx f;
  return f;
}

// The asm addresses this block by byte offset, so the field order of TdxRegs must stay rax at 0
// through r15 at 104.
extern "C" TdxRegs tdcall_hook_regs;
TdxRegs tdcall_hook_regs;

extern "C" void tdcall_hook_handle() {
  TdxRegs &r = tdcall_hook_regs;
  FakeTdx &f = fake_tdx();
  f.calls.push_back(r);
  if (r.rax == TDG_MEM_PAGE_ACCEPT) {
    f.accept_requests.push_back(r.rcx);
    // The whole RCX is matched, so the same address with other low bits is a separate request.
    r.rax = f.refuse.count(r.rcx) ? 0xc000000000000000ull : 0;
  } else if (r.rax == TDG_VP_VMCALL && r.r11 == TDVMCALL_INSTRUCTION_IO) {
    const u16 port = (u16)r.r14;
    // Non-zero R13 means a write of R15; otherwise R11 returns the port's byte, or 0 for an
    // unlisted port.
    if (r.r13)
      f.port_writes.push_back({port, r.r15});
    else
      r.r11 = f.ports.count(port) ? f.ports[port] : 0;
    r.r10 = f.host_status;
    r.rax = f.vmcall_status;
  } else {
    r.rax = ~0ull;
  }
  if (f.tamper) f.tamper(r);
}

// The trap itself: saves every register, lets the fake answer, reloads them.
asm(R"(
	.text
	.globl tdcall_hook_trap
tdcall_hook_trap:
	movq %rax, tdcall_hook_regs+0(%rip)
	movq %rbx, tdcall_hook_regs+8(%rip)
	movq %rcx, tdcall_hook_regs+16(%rip)
	movq %rdx, tdcall_hook_regs+24(%rip)
	movq %rsi, tdcall_hook_regs+32(%rip)
	movq %rdi, tdcall_hook_regs+40(%rip)
	movq %r8, tdcall_hook_regs+48(%rip)
	movq %r9, tdcall_hook_regs+56(%rip)
	movq %r10, tdcall_hook_regs+64(%rip)
	movq %r11, tdcall_hook_regs+72(%rip)
	movq %r12, tdcall_hook_regs+80(%rip)
	movq %r13, tdcall_hook_regs+88(%rip)
	movq %r14, tdcall_hook_regs+96(%rip)
	movq %r15, tdcall_hook_regs+104(%rip)
	pushq %rbp
	movq %rsp, %rbp
	andq $-16, %rsp
	call tdcall_hook_handle
	movq %rbp, %rsp
	popq %rbp
	movq tdcall_hook_regs+0(%rip), %rax
	movq tdcall_hook_regs+8(%rip), %rbx
	movq tdcall_hook_regs+16(%rip), %rcx
	movq tdcall_hook_regs+24(%rip), %rdx
	movq tdcall_hook_regs+32(%rip), %rsi
	movq tdcall_hook_regs+40(%rip), %rdi
	movq tdcall_hook_regs+48(%rip), %r8
	movq tdcall_hook_regs+56(%rip), %r9
	movq tdcall_hook_regs+64(%rip), %r10
	movq tdcall_hook_regs+72(%rip), %r11
	movq tdcall_hook_regs+80(%rip), %r12
	movq tdcall_hook_regs+88(%rip), %r13
	movq tdcall_hook_regs+96(%rip), %r14
	movq tdcall_hook_regs+104(%rip), %r15
	ret
)");
