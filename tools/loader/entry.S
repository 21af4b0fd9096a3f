/* Multiboot header, start-up and the mode switches of the test loader.
 * Starts in 32-bit protected mode with paging off (multiboot state); the
 * long-mode trips use the identity map the C++ side builds in low memory.
 * GDT (gdt_load): 0x08 64-bit code, 0x10 32-bit code, 0x18 data. */

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003  /* modules page-aligned, memory information */
#define MSR_EFER 0xc0000080
#define EFER_LME 0x100
#define CR4_PAE 0x20
#define CR4_LA57 0x1000
#define CR0_PG 0x80000000

	.section .multiboot, "a"
	.balign 4
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

	.section .text.start, "ax"
	.code32
	.globl _start
_start:
	cli
	cld
	mov %eax, %edx
	mov $__bss_start, %edi
	mov $__bss_end, %ecx
	sub %edi, %ecx
	xor %eax, %eax
	rep stosb
	mov $loader_stack_top, %esp
	push %ebx			/* multiboot information */
	push %edx			/* multiboot magic */
	call loader_main
1:	cli
	hlt
	jmp 1b

	.text
/* void gdt_load(u32 gdtr_address) */
	.globl gdt_load
gdt_load:
	mov 4(%esp), %eax
	lgdt (%eax)
	ljmp $0x10, $1f
1:	mov $0x18, %ax
	mov %ax, %ds
	mov %ax, %es
	mov %ax, %fs
	mov %ax, %gs
	mov %ax, %ss
	ret

/* Paging off, CS 0x10: enable PAE (and LA57), load CR3, set EFER.LME and
 * CR0.PG, then jump to 64-bit code at \target. Clobbers EAX, ECX, EDX. */
.macro LONG_MODE_ON top, cr4extra, target
	mov %cr4, %eax
	or $CR4_PAE, %eax
	or \cr4extra, %eax
	mov %eax, %cr4
	mov \top, %cr3
	mov $MSR_EFER, %ecx
	rdmsr
	or $EFER_LME, %eax
	wrmsr
	mov %cr0, %eax
	or $CR0_PG, %eax
	mov %eax, %cr0
	ljmp $0x08, $\target
.endm

/* void lm_copy(u32 top_table, u32 cr4_extra, const CopyJob *job):
 * one memmove or zero fill with 64-bit addresses, then back to 32-bit
 * protected mode with paging off. */
	.globl lm_copy
lm_copy:
	push %ebp
	push %ebx
	push %esi
	push %edi
	mov 20(%esp), %edi
	mov 24(%esp), %esi
	mov 28(%esp), %ebx
	LONG_MODE_ON %edi, %esi, 2f
	.code64
2:	mov %ebx, %ebx			/* upper halves are undefined after the switch */
	mov %esp, %esp
	mov 0(%rbx), %rdi
	mov 8(%rbx), %rsi
	mov 16(%rbx), %rcx
	mov 24(%rbx), %eax
	test %eax, %eax
	jnz 5f
	cmp %rsi, %rdi
	jbe 4f
	lea -1(%rsi,%rcx), %rsi		/* destination above the source: backwards */
	lea -1(%rdi,%rcx), %rdi
	std
	rep movsb
	cld
	jmp 6f
4:	rep movsb
	jmp 6f
5:	xor %eax, %eax
	rep stosb
6:	pushq $0x10
	lea 7f(%rip), %rax
	pushq %rax
	lretq
	.code32
7:	mov %cr0, %eax			/* compatibility mode: paging off leaves long mode */
	and $~CR0_PG, %eax
	mov %eax, %cr0
	mov $MSR_EFER, %ecx
	rdmsr
	and $~EFER_LME, %eax
	wrmsr
	mov %cr4, %eax
	and $~(CR4_PAE | CR4_LA57), %eax
	mov %eax, %cr4
	pop %edi
	pop %esi
	pop %ebx
	pop %ebp
	ret

/* void enter64(u32 top_table, u32 cr4_extra, u32 entry_lo, u32 entry_hi,
 *              u32 boot_params, u32 stack_top): long mode, RSI = boot_params. */
	.globl enter64
enter64:
	mov 4(%esp), %edi
	mov 8(%esp), %esi
	LONG_MODE_ON %edi, %esi, 3f
	.code64
3:	mov %esp, %esp
	mov 12(%rsp), %eax
	mov 16(%rsp), %edx
	shl $32, %rdx
	or %rdx, %rax
	mov 20(%rsp), %esi
	mov 24(%rsp), %esp
	xor %ebx, %ebx
	xor %ecx, %ecx
	xor %edx, %edx
	xor %edi, %edi
	xor %ebp, %ebp
	xor %r8d, %r8d
	xor %r9d, %r9d
	xor %r10d, %r10d
	xor %r11d, %r11d
	xor %r12d, %r12d
	xor %r13d, %r13d
	xor %r14d, %r14d
	xor %r15d, %r15d
	jmp *%rax
	.code32

/* void enter32(u32 entry, u32 boot_params, u32 stack_top): flat protected
 * mode, paging off, ESI = boot_params. */
	.globl enter32
enter32:
	mov 4(%esp), %eax
	mov 8(%esp), %esi
	mov 12(%esp), %esp
	xor %ebx, %ebx
	xor %ecx, %ecx
	xor %edx, %edx
	xor %edi, %edi
	xor %ebp, %ebp
	jmp *%eax

	.section .bss
	.balign 16
loader_stack:
	.skip 16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
