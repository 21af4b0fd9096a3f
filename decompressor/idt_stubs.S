/* Entry stubs of the decompressor's 64-bit exception table: each builds a
 * pt_regs frame on the current stack (IST 0, no realignment), calls its
 * handler with (frame, error code) and resumes with the frame's registers.
 * Long mode, identity-mapped, interrupts off. */

	.section .text.idt_stubs, "ax"
	.code64

/* Pushes the 15 general registers so that RSP addresses a pt_regs (the
 * error-code slot and the processor's frame lie above), calls `handler`,
 * and unwinds the same way. */
.macro ENTRY_STUB name, handler, push_error_code
	.globl \name
	.hidden \name
\name:
	.if \push_error_code
	pushq $0
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, %rdi
	movq 15*8(%rsp), %rsi       /* orig_ax: the error code */
	call \handler
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp
	iretq
.endm

	ENTRY_STUB pf_entry_stub, page_fault_mapper, 0
	ENTRY_STUB nmi_entry_stub, count_spurious_nmi, 1
	ENTRY_STUB vc_entry_stub_early, vc_cpuid_handler_early, 0
	ENTRY_STUB vc_entry_stub, vc_emulate_handler, 0

	.section .note.GNU-stack, "", @progbits
