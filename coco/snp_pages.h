// SEV-SNP page validation (PVALIDATE, or through the SVSM below VMPL 0),
// page-state changes and range acceptance. Identity-mapped 4 KiB pages; may
// run with interrupts on or off.
#pragma once

#include <boot/types.h>

extern "C" {
// Set by snp_guest_detected (BSS).
extern u8 snp_detected_flag;

// Validates or rescinds one 4 KiB page; returns only on success.
void set_page_validation(u64 vaddr, u64 paddr, bool validate);
// SEV-SNP only: page-state change to private, then validate. Called after the
// page's encryption bit has been set.
void make_page_private(u64 address);
// SEV-SNP only: rescind, then page-state change to shared. Called before the
// page's encryption bit is cleared.
void make_page_shared(u64 address);
// Whether the guest runs with SEV-SNP; learns about an SVSM on the way.
[[nodiscard]] bool snp_guest_detected();
// Makes [start, end) private and validated, page by page.
void accept_range_snp(u64 start, u64 end);
}
