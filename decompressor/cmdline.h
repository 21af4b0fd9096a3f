// Boot command-line option lookups and the parsing library shared by the
// decompressor and the EFI stub. The parsing routines use no 64-bit division
// and no state, so they also build for the 16-bit setup code.
#pragma once

#include <boot/types.h>

#ifndef BOOT_HOSTED
#define boot_strtoull strtoull
#endif

// The command line's address from the boot_params in use (both halves).
u64 boot_cmdline_address();

// Value of the last "option=" on the line at physical address `cmdline`
// (0: no line): -1 when absent, else the value's full length; at most
// size - 1 bytes are copied, NUL-terminated when size > 0.
int cmdline_lookup_value_in(u64 cmdline, const char *option, char *buffer, int size);
// 1-based position of the first whole word equal to `option`, 0 when there
// is none, -1 when there is no command line.
int cmdline_lookup_flag_in(u64 cmdline, const char *option);
int cmdline_lookup_value(const char *option, char *buffer, int size);
int cmdline_lookup_flag(const char *option);

// Character classes of ISO 8859-1; CHAR_CLASS_BLANK is the one read here.
inline constexpr u8 CHAR_CLASS_UPPER = 0x01, CHAR_CLASS_LOWER = 0x02, CHAR_CLASS_DIGIT = 0x04,
                    CHAR_CLASS_CONTROL = 0x08, CHAR_CLASS_PUNCT = 0x10, CHAR_CLASS_BLANK = 0x20,
                    CHAR_CLASS_HEX = 0x40, CHAR_CLASS_HARD_SPACE = 0x80;
extern const u8 char_class_table[256];

const char *cmdline_skip_blanks(const char *s);
inline char *cmdline_skip_blanks(char *s) {
  return const_cast<char *>(cmdline_skip_blanks(static_cast<const char *>(s)));
}
// Cuts the argument at `args` in place (double quotes group blanks and are
// removed around the argument or its value); `value` is null without "=".
// Returns the start of the next argument or the terminating NUL.
char *cmdline_split_next(char *args, char **param, char **value);
// A number (base 0) with an optional K/M/G/T/P/E suffix (power-of-two shift).
u64 parse_size_suffix(const char *s, const char **end);
// True when the comma-separated `list` holds `item` as a whole element.
bool optlist_contains(const char *list, const char *item);
// No blanks, no sign; base 0 chooses 16/8/10 by prefix, base 16 skips "0x".
// Wraps silently on overflow; *end (when given) marks the first unused byte.
u64 boot_strtoull(const char *s, const char **end, unsigned base);
// Strict unsigned parse of a whole string (one trailing newline allowed):
// 0 and *result on success, -22 invalid, -34 out of range.
[[nodiscard]] int parse_ulong_strict(const char *s, unsigned base, u64 *result);

inline constexpr int BOOT_EINVAL = 22, BOOT_ERANGE = 34;
