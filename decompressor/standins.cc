// Weak stand-ins for calls into components that are being built alongside,
// so that a normal (non-confidential) guest boots meanwhile. Each owner's
// strong definition replaces its stand-in.
#include "decompressor/boot_flow.h"

#define STANDIN extern "C" __attribute__((weak))

STANDIN void kaslr_choose_addresses(u64, u64, u64 *, u64, u64 *) {}
STANDIN void drop_exception_handlers() {}
STANDIN u32 early_nmi_tally = 0;
STANDIN void install_early_idt() {}
STANDIN void install_full_idt() {}
STANDIN void setup_sev_guest(boot_params *) {}
STANDIN void switch_paging_depth(boot_params *, u64) {}
STANDIN void setup_identity_paging(boot_params *) {}
STANDIN __attribute__((section(".data"))) u8 firmware_is_64bit = 1;
STANDIN __attribute__((section(".data"))) u64 cached_sev_status_msr = 0;

asm(R"(
	.section .text.standins32, "ax"
	.code32
	.weak load_vc_idt_32, cbit_position_32, cbit_readback_32, mixed_mode_continue
load_vc_idt_32:
	ret
cbit_position_32:
	xorl %eax, %eax
	ret
cbit_readback_32:
	ret
	.code64
mixed_mode_continue:
	hlt
	jmp mixed_mode_continue
	.text
)");
STANDIN bool snp_guest_detected() { return false; }
STANDIN void accept_range_snp(u64, u64) {}
