// The paging depth chosen before the image moves, read by the identity map
// and the randomisation. Initialised data: it travels with the image.
#include "decompressor/paging_switch.h"

extern "C" {
__attribute__((section(".data"))) u32 five_level_paging = 0;
__attribute__((section(".data"))) u32 top_level_shift = 39;
__attribute__((section(".data"))) u32 p4d_entry_count = 1;
}
