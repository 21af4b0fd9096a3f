/* 32-bit SEV code for the 32-bit start-up head: the CPUID-only #VC table
 * (stage 0, GHCB MSR protocol) and the encryption-bit query and read-back.
 * Flat 32-bit protected mode, paging off, interrupts off; position-
 * independent (each routine finds its data relative to its own address).
 *
 * Register contract for callers (CALL from 32-bit code, a valid stack):
 *   load_vc_idt_32     fills gate 29 of vc_idt_32 and loads it with LIDT;
 *                      preserves every register except EFLAGS.
 *   cbit_position_32   EAX = encryption-bit position, 0 without SEV (or with
 *                      SEV_STATUS bit 0 clear); preserves every other
 *                      register except EFLAGS. May raise #VC (CPUID): call
 *                      it after load_vc_idt_32.
 *   cbit_readback_32   expects CR3 = the new tables, CR4.PAE and EFER.LME
 *                      set, paging off; returns with paging off again, or
 *                      halts forever when the encryption bit is wrong. Does
 *                      nothing while the low half of cached_sev_status_msr
 *                      is 0. Preserves every register except EFLAGS.
 *   put_idt_gate_32    cdecl (handler, vector, table): one 32-bit interrupt
 *                      gate, selector 0x08; clobbers EAX, ECX, EDX.
 *   msr_cpuid_register_32  EAX = register index (0 EAX .. 3 EDX), EDX = leaf;
 *                      returns EAX = 0 and EDX = the value, or EAX = -1;
 *                      clobbers ECX.
 */
#include <boot/coco/sev_defs.h>

	.section .text.sev32, "ax"
	.code32

	.globl put_idt_gate_32
	.hidden put_idt_gate_32
put_idt_gate_32:
	pushl %ebx
	movl 8(%esp), %eax          /* handler */
	movl 12(%esp), %ecx         /* vector */
	movl 16(%esp), %edx         /* table */
	leal (%edx, %ecx, 8), %edx
	movl %eax, %ebx
	andl $0xffff, %ebx
	orl $(0x08 << 16), %ebx     /* code selector 0x08 */
	movl %ebx, (%edx)
	andl $0xffff0000, %eax
	orl $0x8e00, %eax           /* present, DPL 0, 32-bit interrupt gate */
	movl %eax, 4(%edx)
	popl %ebx
	ret

	.globl load_vc_idt_32
	.hidden load_vc_idt_32
load_vc_idt_32:
	pushl %eax
	pushl %ecx
	pushl %edx
	pushl %ebx
	call 1f
1:	popl %ebx
	leal (vc_idt_32 - 1b)(%ebx), %eax
	movl %eax, (vc_idt_32_descriptor + 2 - 1b)(%ebx)
	pushl %eax
	pushl $VECTOR_VC
	leal (vc_cpuid_handler_32 - 1b)(%ebx), %eax
	pushl %eax
	call put_idt_gate_32
	addl $12, %esp
	lidt (vc_idt_32_descriptor - 1b)(%ebx)
	popl %ebx
	popl %edx
	popl %ecx
	popl %eax
	ret

	.globl msr_cpuid_register_32
	.hidden msr_cpuid_register_32
msr_cpuid_register_32:
	shll $30, %eax
	orl $GHCB_MSR_CPUID_REQ, %eax
	movl $MSR_GHCB, %ecx
	wrmsr
	rep; vmmcall
	rdmsr
	/* Response code 0x005 and bits 29:12 clear (31:30 echo the register). */
	andl $0x3fffffff, %eax
	cmpl $GHCB_MSR_CPUID_RESP, %eax
	jne 1f
	xorl %eax, %eax
	ret
1:	movl $-1, %eax
	ret

/* #VC handler, 32-bit interrupt frame: error code (the exit code), EIP, CS,
 * EFLAGS. Serves CPUID only; anything else terminates the guest. */
	.globl vc_cpuid_handler_32
	.hidden vc_cpuid_handler_32
vc_cpuid_handler_32:
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx                  /* 0 EDX, 4 ECX, 8 EBX, 12 EAX, 16 error code, 20 EIP */
	cmpl $VMEXIT_CPUID, 16(%esp)
	jne .Lvc32_terminate
	movl 12(%esp), %ebx         /* the leaf; ECX (subleaf) cannot be expressed */

	movl $0, %eax
	movl %ebx, %edx
	call msr_cpuid_register_32
	testl %eax, %eax
	jnz .Lvc32_terminate
	movl %edx, 12(%esp)
	movl $1, %eax
	movl %ebx, %edx
	call msr_cpuid_register_32
	testl %eax, %eax
	jnz .Lvc32_terminate
	movl %edx, 8(%esp)
	movl $2, %eax
	movl %ebx, %edx
	call msr_cpuid_register_32
	testl %eax, %eax
	jnz .Lvc32_terminate
	movl %edx, 4(%esp)
	movl $3, %eax
	movl %ebx, %edx
	call msr_cpuid_register_32
	testl %eax, %eax
	jnz .Lvc32_terminate
	movl %edx, 0(%esp)

	/* A hypervisor that hides SEV from CPUID is not believed. */
	cmpl $0x80000000, %ebx
	jne 2f
	cmpl $CPUID_SEV_LEAF, 12(%esp)
	jb .Lvc32_terminate
2:	cmpl $CPUID_SEV_LEAF, %ebx
	jne 3f
	testl $CPUID_SEV_EAX_SEV, 12(%esp)
	jz .Lvc32_terminate
3:	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	addl $4, %esp               /* error code */
	addl $2, (%esp)             /* past the CPUID instruction */
	iretl

/* Termination with reason (0, 0), asked again after every wake-up. */
.Lvc32_terminate:
	movl $MSR_GHCB, %ecx
1:	movl $GHCB_MSR_TERM_REQ, %eax
	xorl %edx, %edx
	wrmsr
	rep; vmmcall
	hlt
	jmp 1b

	.globl cbit_position_32
	.hidden cbit_position_32
cbit_position_32:
	pushl %ebx
	pushl %ecx
	pushl %edx
	movl $0x80000000, %eax
	xorl %ecx, %ecx
	cpuid
	cmpl $CPUID_SEV_LEAF, %eax
	jb 1f
	movl $CPUID_SEV_LEAF, %eax
	xorl %ecx, %ecx
	cpuid
	testl $CPUID_SEV_EAX_SEV, %eax
	jz 1f
	movl $MSR_SEV_STATUS, %ecx
	rdmsr                       /* EBX (the position) survives RDMSR */
	testl $SEV_STATUS_SEV, %eax
	jz 1f
	movl %ebx, %eax
	andl $0x3f, %eax
	jmp 2f
1:	xorl %eax, %eax
2:	popl %edx
	popl %ecx
	popl %ebx
	ret

/* Stores a random value with paging off (every access private), turns
 * paging on through the new tables and reads it back: a wrong encryption
 * bit in the tables makes the read-back differ. */
	.globl cbit_readback_32
	.hidden cbit_readback_32
cbit_readback_32:
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl %edi
	call 1f
1:	popl %edi
	cmpl $0, (cached_sev_status_msr - 1b)(%edi)
	je 4f
2:	rdrand %eax
	jnc 2b
3:	rdrand %edx
	jnc 3b
	movl %eax, (cbit_check_value - 1b)(%edi)
	movl %edx, (cbit_check_value + 4 - 1b)(%edi)
	movl %cr0, %ebx
	movl $0x80000001, %ecx      /* protection and paging: compatibility mode */
	movl %ecx, %cr0
	cmpl %eax, (cbit_check_value - 1b)(%edi)
	jne 5f
	cmpl %edx, (cbit_check_value + 4 - 1b)(%edi)
	jne 5f
	movl %ebx, %cr0
4:	popl %edi
	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	ret
5:	hlt
	jmp 5b

	.code64

	.data
	.balign 8
	.globl vc_idt_32
	.hidden vc_idt_32
vc_idt_32:
	.fill 32, 8, 0
	.globl vc_idt_32_descriptor
	.hidden vc_idt_32_descriptor
vc_idt_32_descriptor:
	.word 32 * 8 - 1
	.long 0

	.section .note.GNU-stack, "", @progbits
