// Small firmware helpers of the EFI stub: configuration tables from the live
// system table, the soft-reserved switch and a key wait with a time-out.
// Under boot services (honour_soft_reserved also after them and from the
// decompressor).
#pragma once

#include <boot/efi/efi.h>

extern "C" {
// Set by the stub's option parse for "efi=nosoftreserve".
extern u8 cmdline_nosoftreserve;
}

// `table` of the first configuration-table entry with `guid`, or 0.
u64 find_config_table(efi_guid_t guid);
// True unless efi=nosoftreserve was given.
bool honour_soft_reserved();
// Waits for a key or `usecs` microseconds: the ReadKeyStroke status, or
// EFI_TIMEOUT (key untouched), or the failing service's status.
efi_status_t await_key_press(u64 usecs, efi_input_key_t *key);
