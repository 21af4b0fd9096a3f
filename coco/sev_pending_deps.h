// Temporary: declarations of paging and fatal-formatting calls whose owners'
// headers have not landed yet. Replaced by those headers.
#pragma once
#include <boot/types.h>
#if __has_include("decompressor/identmap.h")
#include "decompressor/identmap.h"
#else
extern "C" {
int page_make_unencrypted(u64 address);
int page_make_encrypted(u64 address);
int page_make_absent(u64 address);
void identmap_add_range(u64 start, u64 end);
}
#endif
#if __has_include("decompressor/fatal_fmt.h")
#include "decompressor/fatal_fmt.h"
#else
extern "C" [[noreturn]] void boot_fatal_fmt(const char *fmt, ...);
#endif
