// SEV/SEV-ES/SEV-SNP detection and set-up: encryption mask, cached status,
// protocol negotiation, the CC blob (CPUID page, secrets page, SVSM), the
// SNP feature refusal and the encryption-bit read-back through new tables.
// Long mode, identity-mapped, interrupts off; setup_sev_guest runs before
// the image moves, so its globals live in initialised data.
#include "coco/sev_setup.h"

#include <boot/hw.h>
#include <boot/coco/sev_defs.h>
#include <boot/coco/sev_info.h>
#include <boot/coco/snp_cpuid.h>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_hw.h"
#include "decompressor/console.h"
#include "decompressor/efi_tables.h"
#include "decompressor/identmap.h"
#include "decompressor/params.h"

extern "C" {
__attribute__((section(".data"))) u64 encryption_bit_mask = 0;
__attribute__((section(".data"))) u64 cached_sev_status_msr = 0;
__attribute__((section(".data"))) u64 cbit_check_value = 0;
__attribute__((section(".data"))) u16 negotiated_ghcb_version = 0;
__attribute__((section(".data"))) u8 guest_vmpl_level = 0;
__attribute__((section(".data"))) u64 svsm_calling_area_pa = 0;
__attribute__((section(".data"))) svsm_ca *svsm_calling_area = nullptr;
}

namespace {
constexpr u64 CR4_PGE = 1ull << 7;
constexpr u64 HV_FEATURE_SNP = 1ull << 12;         // feature 0 in the response
constexpr u64 HV_FEATURE_MULTI_VMPL = 1ull << 17;  // feature 5

// The processor reports SEV; *leaf gets the last CPUID 0x8000001F.
bool processor_reports_sev(cpuid_regs *leaf) {
  if (hw_cpuid(0x80000000, 0).eax < CPUID_SEV_LEAF) return false;
  *leaf = hw_cpuid(CPUID_SEV_LEAF, 0);
  return leaf->eax & CPUID_SEV_EAX_SEV;
}

// RMPADJUST succeeds on the boot GHCB page (target VMPL 1, no permissions)
// only when the guest itself runs at VMPL 0.
bool running_at_vmpl0() { return sev_rmpadjust(reinterpret_cast<u64>(&decompressor_ghcb), 1) == 0; }

// The CC blob's physical address: the EFI table first, else the first
// setup_data record of type 7 (whose address may be 0: no blob).
u64 find_cc_blob(const boot_params *bp) {
  u64 tables = 0;
  u32 count = 0;
  if (bootparams_efi_config_tables(bp, &tables, &count) == 0)
    if (u64 blob = efi_config_lookup(bp, tables, count, CC_BLOB_TABLE_GUID)) return blob;
  u64 pa = bp->hdr.setup_data;
  for (unsigned n = 0; pa && n < SETUP_DATA_MAX_NODES; n++) {
    setup_data sd = phys_read<setup_data>(pa);
    if (sd.type == SD_CC_BLOB) return phys_read<u32>(pa + sizeof(setup_data));
    pa = sd.next;
  }
  return 0;
}

// Below VMPL 0 only an SVSM can validate pages: learn where it listens.
void setup_svsm(const cc_blob_sev_info *blob) {
  if (!blob->secrets_phys || blob->secrets_len != SNP_SECRETS_PAGE_SIZE)
    ghcb_msr_terminate(REASON_SET_GUEST, REASON_BAD_SECRETS_PAGE);
  const snp_secrets_page *secrets = phys_ptr<snp_secrets_page>(blob->secrets_phys);
  if (!secrets->svsm_size) ghcb_msr_terminate(REASON_SET_GUEST, REASON_SVSM_MISSING);
  if (!secrets->svsm_guest_vmpl) ghcb_msr_terminate(REASON_SET_GUEST, REASON_SVSM_VMPL_ZERO);
  guest_vmpl_level = secrets->svsm_guest_vmpl;
  u64 caa = secrets->svsm_caa;
  if (caa & 0xfff) ghcb_msr_terminate(REASON_SET_GUEST, REASON_SVSM_AREA_ALIGNMENT);
  svsm_calling_area_pa = caa;
  svsm_calling_area = phys_ptr<svsm_ca>(caa);
  // The guest learns of the calling-area MSR from CPUID as the table answers it.
  for (u32 i = 0; i < snp_cpuid_mirror.count && i < SNP_CPUID_COUNT_MAX; i++)
    if (snp_cpuid_mirror.fn[i].eax_in == CPUID_SEV_LEAF) snp_cpuid_mirror.fn[i].eax |= CPUID_SEV_EAX_SVSM_CAA_MSR;
}

// The CC blob's records; returns only when they pass.
void use_cc_blob(boot_params *bp, u64 blob_pa) {
  const cc_blob_sev_info *blob = phys_ptr<cc_blob_sev_info>(blob_pa);
  if (blob->magic != CC_BLOB_MAGIC) ghcb_msr_terminate(REASON_SET_GENERAL, REASON_SNP_FEATURES);
  if (!blob->cpuid_phys || blob->cpuid_len < 4096) ghcb_msr_terminate(REASON_SET_GUEST, REASON_BAD_CPUID_PAGE);
  const snp_cpuid_table *table = phys_ptr<snp_cpuid_table>(blob->cpuid_phys);
  if (table->count < 1 || table->count > SNP_CPUID_COUNT_MAX)
    ghcb_msr_terminate(REASON_SET_GUEST, REASON_BAD_CPUID_PAGE);
  snp_cpuid_install(table);
  if (!running_at_vmpl0()) setup_svsm(blob);
  // The field holds 32 bits: a blob above 4 GiB is not handed on truncated.
  bp->cc_blob_address = blob_pa >> 32 ? 0 : (u32)blob_pa;
}

void negotiate_ghcb_version() {
  u64 resp = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
  u64 highest = resp >> 48, lowest = resp >> 32 & 0xffff;
  if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESP || highest < GHCB_PROTOCOL_MIN ||
      lowest > GHCB_PROTOCOL_MAX)
    ghcb_msr_terminate(REASON_SET_GENERAL, REASON_PROTOCOL_RANGE);
  negotiated_ghcb_version = (u16)(highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX);
}

void check_snp_hypervisor() {
  if (negotiated_ghcb_version < 2) ghcb_msr_terminate(REASON_SET_GENERAL, REASON_SNP_FEATURES);
  u64 resp = ghcb_msr_exchange(GHCB_MSR_HV_FT_REQ);
  if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FT_RESP || !(resp & HV_FEATURE_SNP))
    ghcb_msr_terminate(REASON_SET_GENERAL, REASON_SNP_FEATURES);
  if (!running_at_vmpl0() && (!guest_vmpl_level || !(resp & HV_FEATURE_MULTI_VMPL)))
    ghcb_msr_terminate(REASON_SET_GUEST, REASON_BELOW_VMPL0);
}
}  // namespace

extern "C" {
void setup_sev_guest(boot_params *bp) {
  if (bp) bp->cc_blob_address = 0;
  cpuid_regs sev;
  if (!processor_reports_sev(&sev)) return;

  bool blob_says_snp = false;
  if (u64 blob = bp ? find_cc_blob(bp) : 0) {
    use_cc_blob(bp, blob);
    // Answered from the table just installed now.
    if (!processor_reports_sev(&sev)) boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
    blob_says_snp = true;
  }
  u32 position = sev.ebx & 0x3f;

  cached_sev_status_msr = hw_rdmsr(MSR_SEV_STATUS);
  if (!(cached_sev_status_msr & SEV_STATUS_SEV)) return;
  if (cached_sev_status_msr & SEV_STATUS_SEV_ES) negotiate_ghcb_version();
  if (cached_sev_status_msr & SEV_STATUS_SNP)
    check_snp_hypervisor();
  else if (blob_says_snp)
    boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  encryption_bit_mask = 1ull << position;
}

u64 query_sev_status() {
  cpuid_regs sev;
  return processor_reports_sev(&sev) ? hw_rdmsr(MSR_SEV_STATUS) : 0;
}

u64 unsupported_snp_features(u64 status) {
  return (status & SEV_STATUS_SNP) ? status & ~(u64)SNP_FEATURES_SUPPORTED : 0;
}

void refuse_unsupported_snp() {
  u64 bits = unsupported_snp_features(cached_sev_status_msr);
  if (!bits) return;
  if (negotiated_ghcb_version <= 1) ghcb_msr_terminate(REASON_SET_GENERAL, REASON_SNP_FEATURES);
  if (!active_ghcb && !prepare_boot_ghcb()) ghcb_msr_terminate(REASON_SET_GENERAL, REASON_SNP_FEATURES);
  // The GHCB form of the termination request carries the offending bits.
  ghcb *g = active_ghcb;
  g->save.sw_exit_code = 0;
  ghcb_clear_valid(g);
  GHCB_SET(g, sw_exit_code, VMGEXIT_TERM_REQUEST);
  GHCB_SET(g, sw_exit_info_1, REASON_SET_GENERAL | REASON_SNP_FEATURES << 4);
  GHCB_SET(g, sw_exit_info_2, bits);
  hw_wrmsr(MSR_GHCB, hw_virt_to_phys(g));
  sev_vmgexit();
  hw_halt_forever();
}

u64 map_cc_blob_and_check_cbit(u64 top_table) {
  if ((cached_sev_status_msr & SEV_STATUS_SNP) && active_boot_params && active_boot_params->cc_blob_address) {
    u64 blob_pa = active_boot_params->cc_blob_address;
    identmap_add_range(blob_pa, blob_pa + sizeof(cc_blob_sev_info));
    const cc_blob_sev_info *blob = phys_ptr<cc_blob_sev_info>(blob_pa);
    identmap_add_range(blob->cpuid_phys, blob->cpuid_phys + blob->cpuid_len);
  }
  return cbit_readback_64(top_table);
}

u64 cbit_readback_64(u64 new_cr3) {
  if (!encryption_bit_mask || !cached_sev_status_msr) return new_cr3;
  u64 cr4 = hw_read_cr4();
  hw_write_cr4(cr4 & ~CR4_PGE);  // no global entry of the old tables survives the switch
  u64 value;
  while (!hw_rdrand(&value)) {
  }
  *static_cast<volatile u64 *>(&cbit_check_value) = value;
  u64 seen = sev_read_through_cr3(new_cr3, &cbit_check_value);
  hw_write_cr4(cr4);
  if (seen != value) sev_cbit_mismatch_halt();
  return new_cr3;
}
}
