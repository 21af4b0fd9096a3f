/* Exception stubs of the test kernel proper (long mode, high mapping): any
 * fault during the checks ends in a failure report instead of a reset. */

	.text
	.balign 16
	.globl tk_trap_stubs
tk_trap_stubs:
vector = 0
	.rept 32
	.balign 16
	/* Vectors that push an error code themselves. */
	.if vector != 8 && (vector < 10 || vector > 14) && vector != 17 && vector != 21 && vector != 29 && vector != 30
	pushq $0
	.endif
	pushq $vector
	jmp tk_trap_common
vector = vector + 1
	.endr

tk_trap_common:
	movq %rsp, %rdi			/* vector, error code, then the CPU's frame */
	andq $-16, %rsp
	call tk_trap
1:	cli
	hlt
	jmp 1b

	.section .note.GNU-stack, "", @progbits
