/* The paging-depth trampoline: copied below 4 GiB and called there in 64-bit
 * mode with RDI = the new top-level table; it drops to 32-bit compatibility
 * mode, turns paging off (leaving long mode), loads CR3, toggles CR4.LA57 and
 * turns paging on again. Position-independent; only the far jump back needs
 * the copy's base, patched through level_switch_fixup_offset. Also assembled
 * for host tests, which check its layout. */

	.section .text.level_switch, "ax"
	.code64
	.globl level_switch_trampoline
	.hidden level_switch_trampoline
	.type level_switch_trampoline, @function
level_switch_trampoline:
	pushq %r15
	pushq %r14
	pushq %r13
	pushq %r12
	pushq %rbp
	pushq %rbx
	/* Compatibility mode truncates RSP; keep its upper half. */
	movq %rsp, %rbx
	shrq $32, %rbx
	pushq $0x08
	leaq .Lcompat(%rip), %rax
	pushq %rax
	lretq
.Lback64:
	shlq $32, %rbx
	orq %rbx, %rsp
	popq %rbx
	popq %rbp
	popq %r12
	popq %r13
	popq %r14
	popq %r15
	ret

	.code32
.Lcompat:
	/* Paging off: the processor leaves long mode. No stack and no memory
	 * operand from here until the far jump. */
	movl %cr0, %eax
	btrl $31, %eax
	movl %eax, %cr0
	movl %edi, %cr3
	movl $0xc0000080, %ecx
	rdmsr
	btsl $8, %eax                 /* EFER.LME */
	jc 1f
	wrmsr
1:
	movl %cr4, %eax
	btcl $12, %eax                /* CR4.LA57 */
	movl %eax, %cr4
	movl %cr0, %eax
	btsl $31, %eax
	movl %eax, %cr0
	/* Long mode again; the target offset becomes absolute in the copy. */
.Lfar_jump:
	ljmpl $0x10, $(.Lback64 - level_switch_trampoline)
	.size level_switch_trampoline, . - level_switch_trampoline

	.globl level_switch_fixup_offset
	.hidden level_switch_fixup_offset
	.type level_switch_fixup_offset, @object
level_switch_fixup_offset:
	.word .Lfar_jump + 1 - level_switch_trampoline
	.size level_switch_fixup_offset, 2
	.code64

	.section .note.GNU-stack, "", @progbits
