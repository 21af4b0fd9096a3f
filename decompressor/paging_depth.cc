// Paging globals shared by the depth switch, the identity map, the
// randomisation and the EFI stub: the chosen depth and the address bits of an
// entry. Initialised data: they travel with the image.
#include "decompressor/identmap.h"
#include "decompressor/paging_switch.h"

extern "C" {
__attribute__((section(".data"))) u32 five_level_paging = 0;
__attribute__((section(".data"))) u32 top_level_shift = 39;
__attribute__((section(".data"))) u32 p4d_entry_count = 1;
__attribute__((section(".data"))) u64 pte_address_bits = 0x000fffffffffffffull;
}
