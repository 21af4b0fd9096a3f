// Calls of the boot flow into components that are being built alongside; the
// weak stand-ins in standins.cc keep a normal guest booting until each lands.
#pragma once

#include <boot/boot_params.h>

extern "C" {
void kaslr_choose_addresses(u64 input, u64 input_size, u64 *output, u64 output_size, u64 *virt_addr);
void drop_exception_handlers();
extern u32 early_nmi_tally;
}
