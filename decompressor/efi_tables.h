// EFI configuration tables found through boot_params after boot services are
// gone (decompressor and confidential-guest code). Long mode, firmware memory
// read through the physical-memory seam.
#pragma once

#include <boot/boot_params.h>
#include <boot/efi/efi.h>

inline constexpr int EFI_KIND_64 = 0, EFI_KIND_32 = 1, EFI_KIND_NONE = 2;

// 0 "EL64", 1 "EL32", 2 anything else.
int bootparams_efi_kind(const boot_params *bp);
// efi_systab | efi_systab_hi << 32 (0: none).
u64 bootparams_efi_systab(const boot_params *bp);
// 0 with the configuration-table array's address and entry count, or -22
// (null out-pointer, no system table, no EFI); outputs untouched on error.
[[nodiscard]] int bootparams_efi_config_tables(const boot_params *bp, u64 *address, u32 *count);
// `table` of the first entry whose GUID equals `guid`; 0 when none (or no EFI).
u64 efi_config_lookup(const boot_params *bp, u64 address, u32 count, efi_guid_t guid);
