/* Weak stand-ins for the EFI entries, so the image has its final layout
 * before the EFI stub provides them: the PE entries refuse with
 * EFI_UNSUPPORTED, the handover entries and the mixed-mode continuation of
 * the 32-bit head halt. */
	.section .text.entry_efi_placeholder, "ax"
	.code64
	.weak efi_pe_entry
efi_pe_entry:
	movabsq $0x8000000000000003, %rax
	ret

	.code32
	.weak efi32_pe_entry
efi32_pe_entry:
	movl $0x80000003, %eax
	ret

	.balign 16
	.weak efi_handover_entry32
efi_handover_entry32:
	cli
1:	hlt
	jmp 1b
	.org efi_handover_entry32 + 0x200
	.code64
	.weak efi_handover_entry64
efi_handover_entry64:
	cli
2:	hlt
	jmp 2b

	.weak mixed_mode_continue
mixed_mode_continue:
	cli
3:	hlt
	jmp 3b
