// Weak do-nothing versions of the SEV calls of the identity map, for a guest
// without SEV; the confidential-guest support's definitions replace them.
// Image only: host tests supply their own doubles.
#include "decompressor/identmap.h"

#define SEV_DEFAULT extern "C" __attribute__((weak))

extern "C" {
__attribute__((weak, section(".data"))) u64 encryption_bit_mask = 0;
}
SEV_DEFAULT void make_page_shared(u64) {}
SEV_DEFAULT void make_page_private(u64) {}
SEV_DEFAULT bool on_boot_ghcb_page(u64) { return false; }
SEV_DEFAULT u64 map_cc_blob_and_check_cbit(u64 top_table) { return top_table; }
SEV_DEFAULT void refuse_unsupported_snp() {}
