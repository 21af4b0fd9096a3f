/* A miniature kernel proper for the generator's tests: one field of every
 * kind the generator sorts, each marked by a site_* symbol at the field. */
	.section .text, "ax"
	.globl f_start
f_start:
	movq $f_data, %rax		/* R_X86_64_32S to a moving symbol: 32-bit list */
	.set site_32s, . - 4
	movabs $f_data, %rax		/* R_X86_64_64: 64-bit list */
	.set site_64, . - 8
	leaq f_abs_small(%rip), %rax	/* PC-relative to an absolute symbol: inverse list */
	.set site_inv_abs, . - 4
	leaq zb_var(%rip), %rax		/* PC-relative to a zero-based symbol: inverse list */
	.set site_inv_zb, . - 4
	call f_func			/* between moving things: none */
	leaq f_data(%rip), %rax		/* none */
	movabs $f_abs_small, %rax	/* absolute target: none */
	movq $zb_var, %rax		/* zero-based target: none */
	movq $f_script_inside, %rax	/* absolute symbol naming a place in the image: 32-bit list */
	.set site_script_abs, . - 4
	.globl f_entry
f_entry:
f_func:
	ret

	.section .data, "aw"
f_data:
	.quad 0
site_data64:
	.quad f_func			/* 64-bit list */
	.quad f_abs_small		/* none */
	.quad f_func - .		/* R_X86_64_PC64 between moving things: none */
	.quad f_data - .		/* none */

	.section .zb, "aw"
	.globl zb_var
zb_var:
	.quad 0
site_zb64:
	.quad f_func			/* 64-bit list, field at its load copy */
site_zb_pc32:
	.long f_func - .		/* fixed field, moving target: 32-bit list */
	.long zb_var - .		/* none */

	.section .fixture_notes, ""
	.quad f_func			/* not allocated: ignored */

	.bss
	.globl f_bss
f_bss:
	.zero 64
