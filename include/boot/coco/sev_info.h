// Records an SEV-SNP guest receives from its firmware: the
// confidential-computing blob (cc_blob_sev_info) and the fields of the SNP
// secrets page that tell about an SVSM. Layouts from AMD's SEV-SNP firmware
// ABI (secrets page) and the boot protocol's CC blob; any environment.
#pragma once

#include <boot/types.h>
#include <boot/efi/efi.h>

#include <stddef.h>

inline constexpr u32 CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"
// The EFI configuration table that points at the CC blob.
constexpr efi_guid_t CC_BLOB_TABLE_GUID =
    efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);

struct BOOT_PACKED cc_blob_sev_info {
  u32 magic;
  u16 version;
  u16 reserved;
  u64 secrets_phys;
  u32 secrets_len;
  u32 rsvd1;
  u64 cpuid_phys;
  u32 cpuid_len;
  u32 rsvd2;
};

// The parts of the 4 KiB SNP secrets page that the image reads.
struct BOOT_PACKED snp_secrets_page {
  u8 reserved_0x000[0x140];
  u64 svsm_base;         // 0x140
  u64 svsm_size;         // 0x148: 0 = no SVSM
  u64 svsm_caa;          // 0x150: physical address of the calling area
  u32 svsm_max_version;  // 0x158
  u8 svsm_guest_vmpl;    // 0x15c
  u8 reserved_0x15d[4096 - 0x15d];
};

inline constexpr u32 SNP_SECRETS_PAGE_SIZE = 4096;

static_assert(sizeof(cc_blob_sev_info) == 40);
static_assert(offsetof(cc_blob_sev_info, magic) == 0);
static_assert(offsetof(cc_blob_sev_info, version) == 4);
static_assert(offsetof(cc_blob_sev_info, reserved) == 6);
static_assert(offsetof(cc_blob_sev_info, secrets_phys) == 8);
static_assert(offsetof(cc_blob_sev_info, secrets_len) == 16);
static_assert(offsetof(cc_blob_sev_info, rsvd1) == 20);
static_assert(offsetof(cc_blob_sev_info, cpuid_phys) == 24);
static_assert(offsetof(cc_blob_sev_info, cpuid_len) == 32);
static_assert(offsetof(cc_blob_sev_info, rsvd2) == 36);
static_assert(sizeof(snp_secrets_page) == 4096);
static_assert(offsetof(snp_secrets_page, svsm_base) == 0x140);
static_assert(offsetof(snp_secrets_page, svsm_size) == 0x148);
static_assert(offsetof(snp_secrets_page, svsm_caa) == 0x150);
static_assert(offsetof(snp_secrets_page, svsm_max_version) == 0x158);
static_assert(offsetof(snp_secrets_page, svsm_guest_vmpl) == 0x15c);
