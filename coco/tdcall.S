/* TDCALL entry routines (System V: RDI = leaf, RSI = tdx_module_args).
 * Host tests build this file with TDCALL_HOOK, which replaces the TDCALL
 * instruction by a call into a fake TDX module that sees and sets the
 * registers exactly as the instruction would. */

#define ARG_rcx 0
#define ARG_rdx 8
#define ARG_r8  16
#define ARG_r9  24
#define ARG_r10 32
#define ARG_r11 40
#define ARG_r12 48
#define ARG_r13 56
#define ARG_r14 64
#define ARG_r15 72
#define ARG_rbx 80
#define ARG_rdi 88
#define ARG_rsi 96

#ifdef TDCALL_HOOK
#define TDCALL call tdcall_hook_trap
#else
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc
#endif

	.text
	.code64

/* RAX = leaf, RCX..R11 from the record at RSI. */
.macro load_basic
	movq %rdi, %rax
	movq ARG_rcx(%rsi), %rcx
	movq ARG_rdx(%rsi), %rdx
	movq ARG_r8(%rsi), %r8
	movq ARG_r9(%rsi), %r9
	movq ARG_r10(%rsi), %r10
	movq ARG_r11(%rsi), %r11
.endm

/* RCX..R11 into the record at RSI. */
.macro store_basic
	movq %rcx, ARG_rcx(%rsi)
	movq %rdx, ARG_rdx(%rsi)
	movq %r8, ARG_r8(%rsi)
	movq %r9, ARG_r9(%rsi)
	movq %r10, ARG_r10(%rsi)
	movq %r11, ARG_r11(%rsi)
.endm

	.globl tdcall_plain
	.type tdcall_plain, @function
tdcall_plain:
	load_basic
	TDCALL
	ret

	.globl tdcall_readback
	.type tdcall_readback, @function
tdcall_readback:
	load_basic
	TDCALL
	store_basic
	ret

	.globl tdcall_full_record
	.type tdcall_full_record, @function
tdcall_full_record:
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi                     /* the record, for the stores after TDCALL */
	load_basic
	movq ARG_r12(%rsi), %r12
	movq ARG_r13(%rsi), %r13
	movq ARG_r14(%rsi), %r14
	movq ARG_r15(%rsi), %r15
	movq ARG_rbx(%rsi), %rbx
	movq ARG_rdi(%rsi), %rdi
	movq ARG_rsi(%rsi), %rsi
	TDCALL
	pushq %rsi
	movq 8(%rsp), %rsi
	store_basic
	movq %r12, ARG_r12(%rsi)
	movq %r13, ARG_r13(%rsi)
	movq %r14, ARG_r14(%rsi)
	movq %r15, ARG_r15(%rsi)
	movq %rbx, ARG_rbx(%rsi)
	movq %rdi, ARG_rdi(%rsi)
	popq ARG_rsi(%rsi)
	/* Host-chosen values must not leak into the caller's registers. */
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	xorl %r11d, %r11d
	xorl %edi, %edi
	popq %rsi
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	ret

	.section .note.GNU-stack, "", @progbits
