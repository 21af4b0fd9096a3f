/* Stand-in setup part until the real-mode setup code is built: the header
 * area is filled by the joining tool; the real-mode entry halts. */
	.code16
	.section .text, "ax"
	.org 0x26c
1:	cli
	hlt
	jmp 1b
