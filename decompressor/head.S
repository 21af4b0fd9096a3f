/* Start-up head: the 32-bit entry at _head and the 64-bit entry 0x200 later. */
	.section .head.text.entry32, "ax"
	.code32
	.globl head_entry32
head_entry32:
	cli
1:	hlt
	jmp 1b

	.section .head.text.entry64, "ax"
	.code64
	.globl head_entry64
head_entry64:
	cli
	.globl head_halt
head_halt:
1:	hlt
	jmp 1b
