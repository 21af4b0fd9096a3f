// The boot_params in use and its cleaning when a loader left the sentinel set.
// Long mode; the global lives in .data, as it is set before the BSS clear.
#pragma once

#include <boot/boot_params.h>

extern "C" {
// The one pointer to the boot_params in use (set by the main routine, the
// identity-map set-up, the paging switch and the EFI stub).
extern boot_params *active_boot_params;

// The ranges of boot_params that survive cleaning, in their stored order.
extern const bootparams_keep_range bootparams_keep_list[BOOTPARAMS_KEEP_COUNT];

// Keeps only the ranges of bootparams_keep_list; every other byte becomes 0.
// `scratch` is a 4096-byte work area.
void boot_params_clean(boot_params *bp, void *scratch);
}
