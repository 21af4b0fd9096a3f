// Fatal errors with values in their text: formatted with format_text into a
// fixed buffer and ended through boot_fatal. Long mode, decompressor and
// confidential-guest code.
#pragma once

#include <boot/types.h>

extern "C" {
// printf-style as format_text accepts it; one trailing newline is dropped
// (boot_fatal adds its own blank lines). Never returns.
[[noreturn]] void boot_fatal_fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
}
