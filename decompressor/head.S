/* Start-up head: the 32-bit entry at _head (protected mode, paging off) and
 * the 64-bit entry 0x200 later (long mode, identity-mapped). Both compute
 * the output address and the relocation destination (output + init_size -
 * image extent); the 64-bit one copies the image there and continues in the
 * copy, which calls the main routine and jumps into the kernel proper.
 * Position-independent throughout; interrupts stay off. */

#define BP_scratch          0x1e4
#define BP_kernel_alignment 0x230
#define BP_init_size        0x260
#define LOAD_FLOOR          0x1000000
#define MSR_EFER            0xc0000080
#define EFER_LME_BIT        8
#define CR0_BOOT            0x80050033
#define CR4_PAE             0x20
#define CR4_KEEP            0x1060     /* PAE, MCE, LA57 */
#define PTE_TABLE           0x7
#define PDE_LARGE           0x183      /* present, writable, 2 MiB, global */

	.section .head.text, "ax"
	.code32
	.globl head_entry32
head_entry32:
	cld
	cli
	/* The one call below stores its return address in boot_params.scratch. */
	leal (BP_scratch + 4)(%esi), %esp
	call 1f
1:	popl %ebp
	subl $(1b - head_entry32), %ebp            /* EBP = run-time _head */

	leal (head_gdt - head_entry32)(%ebp), %eax
	movl %eax, (head_gdt - head_entry32 + 2)(%ebp)
	lgdt (head_gdt - head_entry32)(%ebp)
	movl $0x18, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal (head_stack_top - head_entry32)(%ebp), %esp
	pushl $0x08
	leal (2f - head_entry32)(%ebp), %eax
	pushl %eax
	lret
2:
	call load_vc_idt_32
	call check_cpu_capabilities
	testl %eax, %eax
	jnz head_halt32

	/* Output: load address rounded up to kernel_alignment, at least 16 MiB.
	 * On the mixed-mode road (32-bit firmware, provisional boot_params with
	 * init_size = image extent) there is no floor, so the destination is the
	 * image itself and its page tables stay in the image's own area. */
	movl %ebp, %ebx
	movl BP_kernel_alignment(%esi), %eax
	decl %eax
	addl %eax, %ebx
	notl %eax
	andl %eax, %ebx
	cmpb $0, (firmware_is_64bit - head_entry32)(%ebp)
	je 3f
	cmpl $LOAD_FLOOR, %ebx
	jae 3f
	movl $LOAD_FLOOR, %ebx
3:	addl BP_init_size(%esi), %ebx
	subl $(_image_end - head_entry32), %ebx     /* EBX = destination */

	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4

	/* Encryption bit for the high halves of the entries (SEV). */
	call cbit_position_32
	xorl %edx, %edx
	testl %eax, %eax
	jz 4f
	leal -32(%eax), %ecx
	movl $1, %edx
	shll %cl, %edx
	movl $1, (cached_sev_status_msr - head_entry32)(%ebp)
4:
	/* Identity map of 4 GiB with 2 MiB pages, in the copy-to-be:
	 * PML4, PDPT and four page directories. */
	leal (head_page_tables - head_entry32)(%ebx), %edi
	pushl %edx
	xorl %eax, %eax
	movl $(6 * 4096 / 4), %ecx
	rep stosl
	popl %edx
	leal (head_page_tables - head_entry32)(%ebx), %edi
	leal (0x1000 + PTE_TABLE)(%edi), %eax
	movl %eax, 0(%edi)
	movl %edx, 4(%edi)
	leal 0x1000(%edi), %edi                     /* PDPT */
	leal (0x1000 + PTE_TABLE)(%edi), %eax
	xorl %ecx, %ecx
5:	movl %eax, 0(%edi, %ecx, 8)
	movl %edx, 4(%edi, %ecx, 8)
	addl $0x1000, %eax
	incl %ecx
	cmpl $4, %ecx
	jb 5b
	leal 0x1000(%edi), %edi                     /* first page directory */
	movl $PDE_LARGE, %eax
	xorl %ecx, %ecx
6:	movl %eax, 0(%edi, %ecx, 8)
	movl %edx, 4(%edi, %ecx, 8)
	addl $0x200000, %eax
	incl %ecx
	cmpl $2048, %ecx
	jb 6b

	leal (head_page_tables - head_entry32)(%ebx), %eax
	movl %eax, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	movl $0x20, %eax
	ltr %ax

	call cbit_readback_32

	leal (head_entry64 - head_entry32)(%ebp), %eax
	cmpb $0, (firmware_is_64bit - head_entry32)(%ebp)
	jne 7f
	leal (mixed_mode_continue - head_entry32)(%ebp), %eax
7:	pushl $0x10
	pushl %eax
	movl $CR0_BOOT, %eax
	movl %eax, %cr0
	lret

head_halt32:
	hlt
	jmp head_halt32

	.org head_entry32 + 0x200
	.code64
	.globl head_entry64
head_entry64:
	cld
	cli
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	/* RBP = output, RBX = destination (init_size - extent in 32 bits). */
	leaq head_entry32(%rip), %rbp
	movl BP_kernel_alignment(%rsi), %eax
	decl %eax
	addq %rax, %rbp
	notq %rax
	andq %rax, %rbp
	movl $LOAD_FLOOR, %eax
	cmpq %rax, %rbp
	cmovbq %rax, %rbp
	movl BP_init_size(%rsi), %ebx
	subl $(_image_end - head_entry32), %ebx
	addq %rbp, %rbx

	/* R14 = distance from this image to the copy. */
	leaq head_entry32(%rip), %r14
	negq %r14
	addq %rbx, %r14
	leaq head_stack_top(%rip), %rsp
	addq %r14, %rsp

	leaq head_gdt(%rip), %rax
	movq %rax, head_gdt_pointer+2(%rip)
	lgdt head_gdt_pointer(%rip)
	pushq $0x10
	leaq 1f(%rip), %rax
	pushq %rax
	lretq
1:
	movq %rsi, %r15
	call install_early_idt
	movq %r15, %rdi
	call setup_sev_guest

	movq %cr4, %rax
	andl $CR4_KEEP, %eax
	movq %rax, %cr4

	movq %r15, %rdi
	leaq mode_switch_top_page(%rip), %rsi
	addq %r14, %rsi
	call switch_paging_depth

	/* Backwards copy: the destination lies above the source and may overlap it. */
	pushq $0
	popfq
	leaq (_bss - 8)(%rip), %rsi
	leaq (%rsi, %r14), %rdi
	movl $(_bss - head_entry32), %ecx
	shrl $3, %ecx
	std
	rep movsq
	cld

	leaq head_gdt(%rip), %rax
	addq %r14, %rax
	leaq head_gdt_pointer(%rip), %rdx
	addq %r14, %rdx
	movq %rax, 2(%rdx)
	lgdt (%rdx)
	leaq head_after_move(%rip), %rax
	addq %r14, %rax
	jmp *%rax

	.globl head_halt
head_halt:
	hlt
	jmp head_halt

	.section .text.head_after_move, "ax"
	.code64
	/* In the copy: RBP = output, R15 = boot_params. */
	.globl head_after_move
head_after_move:
	leaq _bss(%rip), %rdi
	leaq _ebss(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq

	call install_full_idt
	movq %r15, %rdi
	call setup_identity_paging
	movq %r15, %rdi
	movq %rbp, %rsi
	call decompressor_main
	movq %r15, %rsi
	jmp *%rax

	/* check_cpu_capabilities() -> EAX: 0 = usable, 1 = not. Every
	 * instruction encodes the same in 32-bit and 64-bit mode, so the 32-bit
	 * entry, the 64-bit code and the 32-bit PE entry share it. Only EAX..EDX
	 * change. */
	.section .text.check_cpu, "ax"
	.code32
	.globl check_cpu_capabilities
check_cpu_capabilities:
	pushf
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl $0
	popf
	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb 9f
	cmpl $0x756e6547, %ebx        /* "GenuineIntel" */
	jne 2f
	cmpl $0x49656e69, %edx
	jne 2f
	cmpl $0x6c65746e, %ecx
	jne 2f
	movl $1, %eax
	cpuid
	movl %eax, %ebx
	andl $0x0ff00f00, %eax        /* family, extended family */
	shrl $8, %eax
	andl $0x000f00f0, %ebx        /* model, extended model */
	shrl $4, %ebx
	cmpl $6, %eax
	ja 1f
	jb 2f
	cmpl $0xd, %ebx
	jb 2f
1:	movl $0x1a0, %ecx             /* IA32_MISC_ENABLE: execute-disable off? */
	rdmsr
	btrl $2, %edx                 /* bit 34 */
	jnc 2f
	wrmsr
2:	movl $1, %eax
	cpuid
	andl $0x07008161, %edx
	cmpl $0x07008161, %edx
	jne 9f
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb 9f
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx
	jnc 9f
	xorl %eax, %eax
	jmp 8f
9:	movl $1, %eax
8:	popl %edx
	popl %ecx
	popl %ebx
	popf
	ret

	/* GDT pointer for 64-bit mode, then the GDT; slot 0 doubles as the
	 * 32-bit entry's lgdt operand. Writable: bases are filled in at run time. */
	.section .data.head, "aw"
	.balign 16
	.globl head_gdt_pointer
head_gdt_pointer:
	.word 0x2f
	.quad 0
	.balign 16
	.globl head_gdt
head_gdt:
	.word 0x2f
	.long 0
	.word 0
	.quad 0x00cf9a000000ffff      /* 0x08: 32-bit code */
	.quad 0x00af9a000000ffff      /* 0x10: 64-bit code */
	.quad 0x00cf92000000ffff      /* 0x18: data */
	.quad 0x0080890000000000      /* 0x20: available TSS, base 0, limit 0, 4 KiB granularity */
	.quad 0

	.section .bss.stack, "aw", @nobits
	.balign 4096
	.globl head_stack
head_stack:
	.skip 0x4000
	.globl head_stack_top
head_stack_top:
