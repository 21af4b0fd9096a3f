// Memory acceptance dispatch: TDX is probed once on the first request, SNP
// asked on each; the unaccepted-memory table is found through boot_params.
#include "coco/accept.h"

#include <boot/hw.h>

#include "coco/snp_pages.h"
#include "coco/tdx.h"
#include "decompressor/console.h"
#include "decompressor/efi_tables.h"
#include "decompressor/params.h"

extern "C" {
u8 tdx_platform_probed;
u8 tdx_platform;
efi_unaccepted_memory *acceptance_table;

void accept_guest_range(u64 start, u64 end) {
  if (!tdx_platform_probed) {
    tdx_platform = tdx_signature_present();
    tdx_platform_probed = 1;
  }
  if (tdx_platform) {
    // The formatted fatal path drops the trailing newline; nothing to format.
    if (!accept_range_tdx(start, end)) boot_fatal("TDX: Failed to accept memory");
    return;
  }
  if (snp_guest_detected()) {
    accept_range_snp(start, end);
    return;
  }
  boot_fatal("Cannot accept memory: unknown platform\n");
}

bool find_acceptance_table() {
  const boot_params *bp = active_boot_params;
  if (bootparams_efi_kind(bp) == 2) return false;
  u64 tables;
  u32 count;
  if (bootparams_efi_config_tables(bp, &tables, &count)) {
    boot_warning("EFI config table not found.");
    return false;
  }
  u64 t = efi_config_lookup(bp, tables, count, UNACCEPTED_BITMAP_TABLE_GUID);
  if (!t) return false;
  auto *table = phys_ptr<efi_unaccepted_memory>(t);
  if (table->version != 1) boot_fatal("Unknown version of unaccepted memory table\n");
  acceptance_table = table;
  return true;
}
}
