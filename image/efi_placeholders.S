/* Weak stand-ins for the EFI entries, so the image has its final layout
 * before the EFI stub provides them: the PE entries refuse with
 * EFI_UNSUPPORTED, the handover entries and the mixed-mode continuation of
 * the 32-bit head halt. */
	.section .text.entry_efi_placeholder, "ax"
	.code64
	.weak pe_image_entry
pe_image_entry:
	movabsq $0x8000000000000003, %rax
	ret

	.code32
	.weak pe_entry_32
pe_entry_32:
	movl $0x80000003, %eax
	ret

	.balign 16
	.weak handover_entry_32
handover_entry_32:
	cli
1:	hlt
	jmp 1b
	.org handover_entry_32 + 0x200
	.code64
	.weak handover_entry_64
handover_entry_64:
	cli
2:	hlt
	jmp 2b

	.weak mixed_mode_continue
mixed_mode_continue:
	cli
3:	hlt
	jmp 3b
