// EFI system and configuration tables located through boot_params after an
// EFI boot, for 64-bit and 32-bit firmware layouts. Long mode, tables read
// through the physical-memory seam.
#include "decompressor/efi_tables.h"

#include <boot/hw.h>

#include "decompressor/string.h"

int bootparams_efi_kind(const boot_params *bp) {
  u32 sig = bp->efi_info.efi_loader_signature;
  if (sig == EFI_LOADER_SIGNATURE_64) return EFI_KIND_64;
  if (sig == EFI_LOADER_SIGNATURE_32) return EFI_KIND_32;
  return EFI_KIND_NONE;
}

u64 bootparams_efi_systab(const boot_params *bp) { return bp_efi_systab(bp); }

namespace {
// `tables` of the first SD_EFI setup_data node (a loader re-entering from a
// running system passes the array there), or 0.
u64 setup_data_efi_tables(const boot_params *bp) {
  u64 node = bp->hdr.setup_data;
  for (unsigned n = 0; node && n < SETUP_DATA_MAX_NODES; n++) {
    setup_data sd = phys_read<setup_data>(node);
    if (sd.type == SD_EFI) return phys_read<efi_setup_data>(node + sizeof(setup_data)).tables;
    node = sd.next;
  }
  return 0;
}
}  // namespace

int bootparams_efi_config_tables(const boot_params *bp, u64 *address, u32 *count) {
  if (!address || !count) return -22;
  u64 st = bootparams_efi_systab(bp);
  if (!st) return -22;
  switch (bootparams_efi_kind(bp)) {
    case EFI_KIND_64: {
      efi_system_table_64_t t = phys_read<efi_system_table_64_t>(st);
      u64 from_setup = setup_data_efi_tables(bp);
      *address = from_setup ? from_setup : t.tables;
      *count = (u32)t.nr_tables;
      return 0;
    }
    case EFI_KIND_32: {
      efi_system_table_32_t t = phys_read<efi_system_table_32_t>(st);
      *address = t.tables;
      *count = t.nr_tables;
      return 0;
    }
    default:
      return -22;
  }
}

u64 efi_config_lookup(const boot_params *bp, u64 address, u32 count, efi_guid_t guid) {
  int kind = bootparams_efi_kind(bp);
  if (kind == EFI_KIND_NONE) return 0;
  for (u32 i = 0; i < count; i++) {
    if (kind == EFI_KIND_64) {
      efi_config_table_64_t e = phys_read<efi_config_table_64_t>(address + (u64)i * sizeof e);
      if (!boot_memcmp(&e.guid, &guid, sizeof guid)) return e.table;
    } else {
      efi_config_table_32_t e = phys_read<efi_config_table_32_t>(address + (u64)i * sizeof e);
      if (!boot_memcmp(&e.guid, &guid, sizeof guid)) return e.table;
    }
  }
  return 0;
}
