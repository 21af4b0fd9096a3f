/* The setup header and the real-mode entry of the setup part. Real mode,
 * entered at the header's jump with DS = the setup segment and CS anything
 * (QEMU uses segment + 0x20); nothing before the far return may depend on CS.
 * The joining tool rewrites every header field; the values here are the
 * fixed ones, the computed ones are only placeholders. */

	.code16
	.section .header, "ax"

	.globl hdr_setup_sects, hdr_loadflags, hdr_heap_end_ptr
	.org 0x1f1
hdr_setup_sects:	.byte 0x27
hdr_root_flags:		.word 1
hdr_syssize:		.long 0
hdr_ram_size:		.word 0
hdr_vid_mode:		.word 0xffff
hdr_root_dev:		.word 0
hdr_boot_flag:		.word 0xaa55
	.org 0x200
hdr_jump:		.byte 0xeb, realmode_entry - 1f
1:
hdr_header:		.ascii "HdrS"
hdr_version:		.word 0x020f
hdr_realmode_swtch:	.long 0
hdr_start_sys_seg:	.word 0x1000
hdr_kernel_version:	.word kernel_version_string - 0x200
hdr_type_of_loader:	.byte 0
hdr_loadflags:		.byte 0x01
hdr_setup_move_size:	.word 0x8000
hdr_code32_start:	.long 0x100000
hdr_ramdisk_image:	.long 0
hdr_ramdisk_size:	.long 0
hdr_bootsect_kludge:	.long 0
hdr_heap_end_ptr:	.word 0x5c00
hdr_ext_loader_ver:	.byte 0
hdr_ext_loader_type:	.byte 0
hdr_cmd_line_ptr:	.long 0
hdr_initrd_addr_max:	.long 0x7fffffff
hdr_kernel_alignment:	.long 0x200000
hdr_relocatable:	.byte 1
hdr_min_alignment:	.byte 21
hdr_xloadflags:		.word 0x7f
hdr_cmdline_size:	.long 0x7ff
hdr_hardware_subarch:	.long 0
hdr_subarch_data:	.quad 0
hdr_payload_offset:	.long 0
hdr_payload_length:	.long 0
hdr_setup_data:		.quad 0
hdr_pref_address:	.quad 0x1000000
hdr_init_size:		.long 0
hdr_handover_offset:	.long 0
hdr_kernel_info_offset:	.long 0
	.globl hdr_end
hdr_end:

	.org 0x26c
	.globl realmode_entry
realmode_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* A loader stack in our segment is kept; otherwise ours sits 0x400
	 * above the heap end the loader named, or above our own data. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_end, %dx
	testb	$0x80, hdr_loadflags
	jz	1f
	movw	hdr_heap_end_ptr, %dx
1:	addw	$0x400, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$0x5a5aaa55, setup_signature
	jne	no_signature

	movw	$__bss_start, %di
	movw	$setup_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep; stosl

	calll	setup_main

	/* The setup sectors were not all loaded: say so through the BIOS only
	 * (no serial console exists yet) and stop. */
no_signature:
	movw	$no_signature_msg, %si
5:	lodsb
	orb	%al, %al
	jz	realmode_halt
	cmpb	$10, %al
	jne	6f
	movw	$0x0e0d, %ax
	movw	$7, %bx
	int	$0x10
	movb	$10, %al
6:	movb	$0x0e, %ah
	movw	$7, %bx
	int	$0x10
	jmp	5b

	.globl realmode_halt
realmode_halt:
	hlt
	jmp	realmode_halt

	.section .rodata.entry, "a"
no_signature_msg:
	.ascii "\007No setup signature found...\n\0"

	/* Last word of the setup part: present only when the loader read all
	 * the setup sectors. */
	.section .signature, "a"
	.globl setup_signature
setup_signature:
	.long 0x5a5aaa55

	/* Text of the kernel version, written by the joining tool. */
	.section .version, "a"
	.globl kernel_version_string
kernel_version_string:
	.fill 256, 1, 0

	/* The heap is empty until setup_main sets its end. */
	.section .data.heap, "aw"
	.balign 4
	.globl rm_heap_next, rm_heap_end
rm_heap_next:	.long setup_end
rm_heap_end:	.long setup_end
