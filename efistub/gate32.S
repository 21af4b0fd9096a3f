/*
 * The 64-to-32-bit call gate of mixed mode: one call of a 32-bit firmware
 * function in 32-bit protected mode with paging off, then back to long mode
 * on the image's identity map. Entered in long mode with interrupts masked;
 * the image, its page tables and the firmware stack lie below 4 GiB.
 *
 * u64 enter_firmware_32bit(u32 function, u32 a1, ..., u32 a8)
 *   function in %edi, a1-a5 in %esi %edx %ecx %r8d %r9d, a6-a8 on the stack.
 */

#define MSR_EFER	0xc0000080
#define EFER_LME	(1 << 8)
#define CR0_PG		0x80000000
#define CR4_PAE		(1 << 5)
#define KERNEL_CS64	0x10	/* the head's 64-bit code selector */

/* The 64-byte frame at the stack pointer. */
#define F_ARGS		0x00	/* eight 32-bit slots, the callee's arguments */
#define F_GDTR		0x20	/* the image's GDTR (SGDT) */
#define F_IDTR		0x30	/* the image's IDTR (SIDT) */
#define F_CR3		0x3c	/* the image's CR3 (below 4 GiB) */
#define F_SIZE		0x40

	.text
	.code64
	.globl	enter_firmware_32bit
	.hidden	enter_firmware_32bit
	.type	enter_firmware_32bit, @function
enter_firmware_32bit:
	push	%rbp
	push	%rbx
	/* Not reachable from 32-bit code, and their contents do not survive
	   leaving long mode by the book. */
	push	%r12
	push	%r13
	push	%r14
	push	%r15
	mov	%ds, %eax
	push	%rax
	mov	%es, %eax
	push	%rax
	mov	%ss, %eax
	push	%rax
	sub	$F_SIZE, %rsp

	/* 9 pushes + frame: a6-a8 above the return address. */
	mov	%esi, F_ARGS+0x00(%rsp)
	mov	%edx, F_ARGS+0x04(%rsp)
	mov	%ecx, F_ARGS+0x08(%rsp)
	mov	%r8d, F_ARGS+0x0c(%rsp)
	mov	%r9d, F_ARGS+0x10(%rsp)
	mov	F_SIZE+0x50(%rsp), %eax
	mov	%eax, F_ARGS+0x14(%rsp)
	mov	F_SIZE+0x58(%rsp), %eax
	mov	%eax, F_ARGS+0x18(%rsp)
	mov	F_SIZE+0x60(%rsp), %eax
	mov	%eax, F_ARGS+0x1c(%rsp)
	sgdt	F_GDTR(%rsp)
	sidt	F_IDTR(%rsp)
	mov	%cr3, %rax
	mov	%eax, F_CR3(%rsp)

	/* 32-bit leg: %esi function, %ebx saved tables, %ebp 64-bit return
	   point, %edi firmware data selector (all callee-saved in the
	   firmware's calling convention). */
	mov	%edi, %esi
	lea	F_GDTR(%rsp), %rbx
	lea	.Lback64(%rip), %rbp
	movzwl	firmware_ds(%rip), %edi

	lidt	firmware_idtr(%rip)
	lgdt	firmware_gdtr(%rip)
	movzwl	firmware_cs(%rip), %eax
	push	%rax
	lea	.Lleg32(%rip), %rax
	push	%rax
	lretq

	.code32
.Lleg32:
	mov	%di, %ds
	mov	%di, %es
	mov	%di, %fs
	mov	%di, %gs
	mov	%di, %ss
	mov	%cr3, %eax
	mov	%eax, %cr3
	mov	%cr0, %eax
	and	$~CR0_PG, %eax
	mov	%eax, %cr0
	mov	$MSR_EFER, %ecx
	rdmsr
	and	$~EFER_LME, %eax
	wrmsr

	/* Protected mode, paging off; %esp points at the eight slots. */
	call	*%esi

	cli
	mov	%eax, %esi			/* the status */
	lidt	F_IDTR-F_GDTR(%ebx)
	lgdt	0(%ebx)
	mov	%cr4, %eax
	or	$CR4_PAE, %eax
	mov	%eax, %cr4
	mov	F_CR3-F_GDTR(%ebx), %eax
	mov	%eax, %cr3
	mov	$MSR_EFER, %ecx
	rdmsr
	or	$EFER_LME, %eax
	wrmsr
	xor	%eax, %eax
	lldt	%ax
	mov	%cr0, %eax
	or	$CR0_PG, %eax
	mov	%eax, %cr0
	/* Compatibility mode: on to 64-bit code. */
	push	$KERNEL_CS64
	push	%ebp
	lret

	.code64
.Lback64:
	mov	%esp, %esp			/* upper halves are undefined here */
	mov	%esi, %eax
	add	$F_SIZE, %rsp
	pop	%rcx
	mov	%cx, %ss
	pop	%rcx
	mov	%cx, %es
	pop	%rcx
	mov	%cx, %ds
	xor	%ecx, %ecx
	mov	%cx, %fs
	mov	%cx, %gs
	pop	%r15
	pop	%r14
	pop	%r13
	pop	%r12
	pop	%rbx
	pop	%rbp
	ret
	.size	enter_firmware_32bit, . - enter_firmware_32bit

	.section .note.GNU-stack, "", @progbits
