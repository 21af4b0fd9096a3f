// The decompressor main routine, called once by the start-up head in the
// relocated image (long mode, identity-mapped, interrupts off).
#pragma once

#include <boot/boot_params.h>

extern "C" u64 decompressor_main(boot_params *bp, u64 output);

// The span the output must offer: the larger of the unpacked payload and the
// kernel proper's memory size, in whole 2 MiB units.
u64 decompressor_needed_size();
