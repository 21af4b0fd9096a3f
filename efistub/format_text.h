// The bounded printf-style formatter of the image (EFI stub log, load
// options, formatted fatal errors): no allocation, no floating point, UTF-16
// strings written as UTF-8, decimal conversion without 64-bit division. Any
// environment; position-independent, no state.
#pragma once

#include <boot/types.h>

#include <stdarg.h>

extern "C" {
// Writes at most size - 1 bytes and a NUL (nothing when size is 0); returns
// the length of the complete output as if the buffer were unlimited.
int format_text(char *buffer, size_t size, const char *format, va_list arguments);
// No printf format check: %ls and %lc take UTF-16 units, not wchar_t.
int format_into_buffer(char *buffer, size_t size, const char *format, ...);
}

// A width or precision at the cursor: decimal digits (advancing the cursor)
// or '*' (advancing past it and taking an int argument); 0 when neither.
int read_field_width(const char **format, va_list *arguments);
// The four decimal digits of value (0 to 9999), zero-padded, into the four
// bytes before `end`.
void emit_four_digits(char *end, u32 value);
// value mod 10000 through emit_four_digits; returns value / 10000.
u32 emit_low_four_digits(char *end, u32 value);
