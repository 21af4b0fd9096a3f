// SEV/SEV-ES/SEV-SNP detection and set-up: the encryption mask, the cached
// SEV status, GHCB protocol negotiation, the CC blob with its CPUID and
// secrets pages, the SVSM, and the refusal of unsupported SNP features.
// Long mode, identity-mapped, interrupts off; runs before the image moves.
#pragma once

#include <boot/types.h>
#include <boot/boot_params.h>
#include <boot/coco/svsm.h>

extern "C" {
// Initialised data (start values 0) so that the BSS clear keeps them.
extern u64 encryption_bit_mask;
extern u64 cached_sev_status_msr;
extern u64 cbit_check_value;
extern u16 negotiated_ghcb_version;
extern u8 guest_vmpl_level;  // 0 = PVALIDATE directly; 0xff = SVSM, VMPL unknown
extern u64 svsm_calling_area_pa;
extern svsm_ca *svsm_calling_area;

// The one set-up of the state above; bp may be null. Terminates on failure.
void setup_sev_guest(boot_params *bp);
// SEV_STATUS when the processor reports SEV, else 0.
[[nodiscard]] u64 query_sev_status();
// Enabled SNP features the image does not support (0 unless SNP is active).
[[nodiscard]] u64 unsupported_snp_features(u64 status);
// Returns only when SNP is off or every enabled feature is supported.
void refuse_unsupported_snp();
// Maps the CC blob and its CPUID page into the identity map being built,
// then checks the encryption bit through it. Returns top_table.
u64 map_cc_blob_and_check_cbit(u64 top_table);
// Returns new_cr3 when a value stored now reads back equal through it;
// halts silently otherwise.
u64 cbit_readback_64(u64 new_cr3);

// 32-bit code for the 32-bit head (coco/sev_head32.S).
u32 cbit_position_32();
void cbit_readback_32();
}
