// Acceptance of unaccepted guest memory on TDX or SEV-SNP, and the lookup of
// the unaccepted-memory table for the decompressor. 64-bit mode.
#pragma once

#include <boot/efi/unaccepted.h>

extern "C" {
extern u8 tdx_platform_probed;
extern u8 tdx_platform;
extern efi_unaccepted_memory *acceptance_table;

// Accepts [start, end) on whichever platform this is; stops the boot when it cannot.
void accept_guest_range(u64 start, u64 end);
// Finds the table through boot_params' EFI record; true when one was stored.
bool find_acceptance_table();
}
