/* The one BIOS-call trampoline and the jump into protected mode. Real mode
 * with CS = DS = ES = SS = the setup segment; arguments arrive in EAX, EDX,
 * ECX (-mregparm=3). pm32_landing is the 32-bit code reached by the jump. */

	.code16
	.section .text.realmode, "ax"

/* bios_int_call(int_no, in, out): load every register from *in, issue the
 * interrupt, store what the service left into *out (when out is not null). */
	.globl bios_int_call
bios_int_call:
	/* Patch the interrupt number into the one INT below; the jump makes
	 * the processor fetch the changed byte. */
	cmpb	%al, bios_int_number
	je	1f
	movb	%al, bios_int_number
	jmp	1f
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* The input block onto the stack, then into the registers. */
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep; movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd
bios_int_number:
	.byte	0

	/* What the service left, as an output block on the stack. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* The caller's ECX (out) lies in its saved PUSHAD image. */
	movl	44+24(%esp), %edi
	andw	%di, %di
	jz	2f
	movw	%sp, %si
	movw	$11, %cx
	rep; movsl
2:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

/* pm_switch_jump(entry, boot_params): never returns. */
	.globl pm_switch_jump
pm_switch_jump:
	movl	%edx, %esi

	/* The far jump below takes a linear target: rebase the landing
	 * offset by the segment, then fetch the patched bytes. */
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, pm_jump_target
	jmp	1f
1:
	movw	$0x18, %cx
	movw	$0x20, %di

	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0

	.byte	0x66, 0xea
pm_jump_target:
	.long	pm32_landing
	.word	0x10

	.code32
	.section .text.pm32, "ax"
	.globl pm32_landing
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
