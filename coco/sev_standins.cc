// Weak stand-ins, in the image only, for calls of the SEV code and the
// exception stubs into components that are being built alongside (identity
// map, formatted fatal path). Each owner's strong
// definition replaces its stand-in; until then a normal guest still links
// and boots, and an SEV guest stops on first use.
#include <boot/types.h>

#include "decompressor/console.h"

#define STANDIN extern "C" __attribute__((weak))

struct pt_regs;

STANDIN void page_fault_mapper(pt_regs *, u64) { boot_fatal("Unexpected page-fault:"); }
STANDIN int page_make_unencrypted(u64) { return -12; }
STANDIN int page_make_encrypted(u64) { return -12; }
STANDIN int page_make_absent(u64) { return -12; }
STANDIN void identmap_add_range(u64, u64) {}
STANDIN void boot_fatal_fmt(const char *fmt, ...) { boot_fatal(fmt); }
