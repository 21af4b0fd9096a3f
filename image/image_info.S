/* Kernel information block read by boot loaders: magic, fixed size, total
 * size, and the highest setup_data type understood (indirect flag included).
 * Constant data only; no code of the image reads it. */
	.section .rodata.image_info, "a"
	.balign 4
	.globl image_info_block
	.hidden image_info_block
image_info_block:
	.ascii "VRnQ"
	.long 16
	.long 16
	.long 0x80000009
