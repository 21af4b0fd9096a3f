/* Entry of the 32-bit stand-in for the protected-mode part: records the
 * registers exactly as the setup part handed them over, then runs the
 * report on a stack of its own (the setup stack is measured, not used). */
	.code32
	.section .text.entry, "ax"
	.globl stub_entry
stub_entry:
	movl	%eax, entry_state + 0
	movl	%ebx, entry_state + 4
	movl	%ecx, entry_state + 8
	movl	%edx, entry_state + 12
	movl	%esi, entry_state + 16
	movl	%edi, entry_state + 20
	movl	%ebp, entry_state + 24
	movl	%esp, entry_state + 28
	pushfl
	popl	entry_state + 32
	movl	%cr0, %eax
	movl	%eax, entry_state + 36
	movw	%cs, entry_state + 40
	movw	%ds, entry_state + 42
	movw	%es, entry_state + 44
	movw	%fs, entry_state + 46
	movw	%gs, entry_state + 48
	movw	%ss, entry_state + 50
	str	entry_state + 52
	sldt	entry_state + 54
	sidtl	entry_state + 56
	sgdtl	entry_state + 62
	movl	$stub_stack_top, %esp
	call	stub_main
1:	hlt
	jmp	1b

	.section .bss
	.balign 16
	.space	0x2000
stub_stack_top:
