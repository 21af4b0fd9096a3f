/* Hand-placed fields of the test kernel proper whose relocation kind only a
 * zero-based area or an absolute symbol produces. */

	/* The zero-based area: its load copy lies at __zb_load. */
	.section .zb, "aw"
	.balign 8
	.globl tk_zb_var, tk_zb_self, tk_zb_pc_field
tk_zb_var:
	.quad 0x5a5aa5a55a5aa5a5
tk_zb_self:
	.quad _text			/* 64-bit field held in the zero-based area */
tk_zb_pc_field:
	.long _text - .			/* fixed field, moving target: grows with the shift */
	.long 0

	.section .data, "aw"
	.balign 8
	.globl tk_fixed_pointers, tk_fixed_pointer_count
tk_fixed_pointers:			/* 64-bit fields that must not change */
	.quad tk_abs_fixed
	.quad tk_abs_small
	.quad tk_zb_var
	.quad tk_zb_self
tk_fixed_pointers_end:
	.section .rodata, "a"
	.balign 4
tk_fixed_pointer_count:
	.long (tk_fixed_pointers_end - tk_fixed_pointers) / 8

	.section .note.GNU-stack, "", @progbits
