/* Entry of the test kernel proper: entered in long mode at its physical
 * address (identity-mapped, RSI = boot_params, no stack promised), it maps
 * itself at 0xffffffff80000000 + virt, moves there and calls tk_main. */

#define PTE_PRESENT_RW 0x3
#define PTE_LARGE 0x80
#define CR4_LA57 (1 << 12)
#define CR4_PGE (1 << 7)
#define HIGH_BASE 0xffffffff80000000
#define TWO_MIB 0x200000
#define STACK_SIZE 0x8000
#define tk_abs_small_value 0x7000		/* tk_abs_small in the linker script */

	.section .head.text, "ax"
	.code64
	.globl tk_entry
tk_entry:
	movq %rsi, %r15
	leaq tk_stack_top(%rip), %rsp
	pushfq
	popq %rax
	cli
	cld
	movq %rax, tk_entry_rflags(%rip)
	sidt tk_entry_idtr(%rip)
	movq %cr4, %rax
	movq %rax, tk_entry_cr4(%rip)
	movq %r15, tk_boot_params(%rip)

	leaq _text(%rip), %r14			/* physical start of text */
	movq %r14, tk_phys(%rip)
	leaq bad_phys(%rip), %rdi
	testl $0xfff, %r14d
	jnz tk_early_fail

	/* The image adds its shift to this pointer like to any other. */
	movq tk_self_pointer(%rip), %rax
	movabs $HIGH_BASE, %rcx
	leaq bad_virt(%rip), %rdi
	subq %rcx, %rax
	jb tk_early_fail
	testl $0xfff, %eax
	jnz tk_early_fail
	leaq _end(%rip), %r13
	subq %r14, %r13				/* span of the image */
	movq %rax, %rdx
	addq %r13, %rdx
	movl $0x80000000, %r8d			/* the image must end below the top */
	cmpq %r8, %rdx
	ja tk_early_fail
	movq %rax, tk_virt(%rip)
	addq %rax, %rcx
	movq %rcx, %r12				/* high address of text */

	/* One reference of each kind before anything relies on them, so a
	 * table that was not applied still ends in a report. */
	leaq bad_abs32(%rip), %rdi
	movq $_text, %rax
	cmpq %r12, %rax
	jne tk_early_fail
	leaq bad_inv32(%rip), %rdi
	leaq tk_abs_small(%rip), %rax		/* runs at phys: rebase to the high text */
	subq %r14, %rax
	addq %r12, %rax
	cmpq $tk_abs_small_value, %rax
	jne tk_early_fail

	/* Page tables from the pool, walked with 5 levels when LA57 is on. */
	leaq __pt_pool(%rip), %rax
	movq %rax, tk_pt_next(%rip)
	leaq __pt_pool_end(%rip), %rax
	movq %rax, tk_pt_end(%rip)
	movl $4, %eax
	testl $CR4_LA57, tk_entry_cr4(%rip)
	jz 1f
	movl $5, %eax
1:	movl %eax, tk_pt_levels(%rip)
	call tk_alloc_table
	testq %rax, %rax
	js pool_fail
	movq %rax, tk_pt_top(%rip)

	/* Identity: the first 4 GiB, the image itself and boot_params. */
	xorl %edi, %edi
	movabs $0x100000000, %rsi
	call map_identity_range
	movq %r14, %rdi
	leaq (%r14,%r13), %rsi
	call map_identity_range
	movq %r15, %rdi
	leaq 4096(%r15), %rsi
	call map_identity_range

	/* The kernel at its high address, in 4 KiB pages. */
	xorl %ebx, %ebx
2:	leaq (%r12,%rbx), %rdi
	leaq (%r14,%rbx), %rsi
	orq $PTE_PRESENT_RW, %rsi
	movl $1, %edx
	call tk_map
	testq %rax, %rax
	jnz pool_fail
	addq $4096, %rbx
	cmpq %r13, %rbx
	jb 2b

	/* Switch tables; toggling CR4.PGE drops global entries a loader left. */
	movq %cr4, %rcx
	movq %rcx, %rdx
	andq $~CR4_PGE, %rdx
	movq %rdx, %cr4
	movq tk_pt_top(%rip), %rax
	movq %rax, %cr3
	movq %rcx, %cr4
	leaq high(%rip), %rax
	subq %r14, %rax
	addq %r12, %rax
	jmp *%rax

high:
	leaq tk_stack_top(%rip), %rsp
	leaq tk_gdt(%rip), %rax
	movq %rax, tk_gdtr+2(%rip)
	lgdt tk_gdtr(%rip)
	pushq $0x08
	leaq 3f(%rip), %rax
	pushq %rax
	lretq
3:	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs
	movq tk_boot_params(%rip), %rdi
	call tk_main
4:	hlt
	jmp 4b

pool_fail:
	leaq no_pool(%rip), %rdi
	jmp tk_early_fail

/* map_identity_range(start=%rdi, end=%rsi): 2 MiB identity pages covering
 * [start, end); fails early when the pool runs out. */
map_identity_range:
	pushq %rbx
	pushq %rbp
	movq %rdi, %rbx
	andq $-TWO_MIB, %rbx
	movq %rsi, %rbp
1:	cmpq %rbp, %rbx
	jae 2f
	movq %rbx, %rdi
	leaq (PTE_PRESENT_RW | PTE_LARGE)(%rbx), %rsi
	movl $2, %edx
	call tk_map
	testq %rax, %rax
	jnz pool_fail
	addq $TWO_MIB, %rbx
	jmp 1b
2:	popq %rbp
	popq %rbx
	ret

/* tk_alloc_table() -> zeroed page from the pool (physical), or -1. */
tk_alloc_table:
	movq tk_pt_next(%rip), %rax
	cmpq tk_pt_end(%rip), %rax
	jae 2f
	leaq 4096(%rax), %rcx
	movq %rcx, tk_pt_next(%rip)
	xorl %ecx, %ecx
1:	movq $0, (%rax,%rcx,8)
	incl %ecx
	cmpl $512, %ecx
	jb 1b
	ret
2:	movq $-1, %rax
	ret

/* tk_map(va=%rdi, entry=%rsi, level=%edx) -> 0, or -1 when out of tables
 * or a large page is in the way. Installs entry at level 1 (4 KiB) or 2
 * (2 MiB). Tables are addressed physically, so this runs before and after
 * the switch: the pool lies inside the identity-mapped image. */
	.globl tk_map
tk_map:
	movq tk_pt_top(%rip), %r8
	movl tk_pt_levels(%rip), %r11d
1:	leal 3(%r11,%r11,8), %ecx		/* 12 + 9 * (level - 1) */
	movq %rdi, %r9
	shrq %cl, %r9
	andl $511, %r9d
	leaq (%r8,%r9,8), %r9
	cmpl %edx, %r11d
	je 3f
	movq (%r9), %rax
	testb $1, %al
	jnz 2f
	call tk_alloc_table
	testq %rax, %rax
	js 9f
	orq $PTE_PRESENT_RW, %rax
	movq %rax, (%r9)
2:	testb $PTE_LARGE, %al
	jnz 9f
	movabs $0x000ffffffffff000, %r10
	andq %r10, %rax
	movq %rax, %r8
	decl %r11d
	jmp 1b
3:	movq %rsi, (%r9)
	xorl %eax, %eax
	ret
9:	movq $-1, %rax
	ret

/* tk_early_fail(message=%rdi): the report line before C++ can run. */
tk_early_fail:
	movq %rdi, %rbx
	call tk_uart_init_early
	leaq early_head(%rip), %rdi
	call early_puts
	movq tk_phys(%rip), %rdi
	call early_puthex
	leaq early_virt(%rip), %rdi
	call early_puts
	movq tk_virt(%rip), %rdi
	call early_puthex
	leaq early_why(%rip), %rdi
	call early_puts
	movq %rbx, %rdi
	call early_puts
	leaq early_tail(%rip), %rdi
	call early_puts
	movb $0x11, %al
	outb %al, $0xf4
1:	cli
	hlt
	jmp 1b

tk_uart_init_early:
	movw $0x3f9, %dx
	xorb %al, %al
	outb %al, %dx			/* no interrupts */
	movw $0x3fb, %dx
	movb $0x80, %al
	outb %al, %dx			/* divisor latch */
	movw $0x3f8, %dx
	movb $1, %al
	outb %al, %dx			/* 115200 baud */
	movw $0x3f9, %dx
	xorb %al, %al
	outb %al, %dx
	movw $0x3fb, %dx
	movb $3, %al
	outb %al, %dx			/* 8N1 */
	ret

early_puts:
1:	movb (%rdi), %cl
	testb %cl, %cl
	jz 2f
	call early_putc
	incq %rdi
	jmp 1b
2:	ret

/* early_puthex(value=%rdi): "0x" and the hex digits, as the report's. */
early_puthex:
	movq %rdi, %r8
	movb $'0', %cl
	call early_putc
	movb $'x', %cl
	call early_putc
	movl $16, %r9d
	xorl %r10d, %r10d			/* a digit was printed */
1:	rolq $4, %r8
	movl %r8d, %ecx
	andl $15, %ecx
	orl %ecx, %r10d
	jnz 2f
	cmpl $1, %r9d
	jne 4f
2:	addb $'0', %cl
	cmpb $'9', %cl
	jbe 3f
	addb $('a' - '9' - 1), %cl
3:	call early_putc
	movl $1, %r10d
4:	decl %r9d
	jnz 1b
	ret

/* early_putc(char=%cl), bounded wait for the transmitter. */
early_putc:
	movw $0x3fd, %dx
	movl $100000, %esi
1:	inb %dx, %al
	testb $0x20, %al
	jnz 2f
	decl %esi
	jnz 1b
2:	movw $0x3f8, %dx
	movb %cl, %al
	outb %al, %dx
	ret

	.section .rodata, "a"
early_head:	.asciz "TESTKERNEL result=fail phys="
early_virt:	.asciz " virt="
early_why:	.asciz " why=\"early: "
early_tail:	.asciz "\"\n"
bad_phys:	.asciz "entered at a physical address that is not 4 KiB aligned"
bad_virt:	.asciz "relocated self pointer gives no usable virtual offset"
no_pool:	.asciz "page-table pool exhausted"
bad_abs32:	.asciz "32-bit absolute references disagree with the relocated self pointer"
bad_inv32:	.asciz "PC-relative references to absolute symbols were not adjusted"

	.section .data, "aw"
	.balign 8
	.globl tk_self_pointer
tk_self_pointer:
	.quad _text
	.balign 8
tk_gdt:
	.quad 0
	.quad 0x00af9a000000ffff		/* 0x08: 64-bit code */
	.quad 0x00cf92000000ffff		/* 0x10: data */
tk_gdt_end:
	.balign 8
	.word 0, 0, 0
tk_gdtr:
	.word tk_gdt_end - tk_gdt - 1
	.quad 0

	.section .bss, "aw", @nobits
	.balign 4096
	.globl tk_stack_bottom
tk_stack_bottom:
	.skip STACK_SIZE
tk_stack_top:
	.balign 16
	.globl tk_entry_rflags, tk_entry_cr4, tk_boot_params, tk_phys, tk_virt
	.globl tk_entry_idtr, tk_pt_top, tk_pt_next, tk_pt_end, tk_pt_levels
tk_entry_rflags:	.quad 0
tk_entry_cr4:		.quad 0
tk_boot_params:		.quad 0
tk_phys:		.quad 0
tk_virt:		.quad 0
tk_pt_top:		.quad 0
tk_pt_next:		.quad 0
tk_pt_end:		.quad 0
tk_pt_levels:		.long 0
	.balign 16
tk_entry_idtr:		.skip 16
	.section .note.GNU-stack, "", @progbits
