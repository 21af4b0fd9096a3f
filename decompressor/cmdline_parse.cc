// The command-line parsing library: character classes, argument splitting,
// sizes, comma lists and the number parsers. Any CPU mode: no state, no
// 64-bit division, only the string routines.
#include "decompressor/cmdline.h"

#include "decompressor/string.h"

namespace {
// Classes overlap: a tab is both control and blank, and 0xa0 counts as blank too. NUL is control
// only, so a loop over blanks stops at the end of a string. CHAR_CLASS_HEX covers just the letters
// A-F and a-f; a test for hexadecimal digits needs CHAR_CLASS_DIGIT as well.
constexpr u8 classify(unsigned c) {
  u8 k = 0;
  if ((c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde)) k |= CHAR_CLASS_UPPER;
  if ((c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || c >= 0xf8) k |= CHAR_CLASS_LOWER;
  if (c >= 0x30 && c <= 0x39) k |= CHAR_CLASS_DIGIT;
  if (c <= 0x1f || c == 0x7f) k |= CHAR_CLASS_CONTROL;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
    k |= CHAR_CLASS_PUNCT;
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) k |= CHAR_CLASS_BLANK;
  if ((c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66)) k |= CHAR_CLASS_HEX;
  if (c == 0x20 || c == 0xa0) k |= CHAR_CLASS_HARD_SPACE;
  return k;
}

// Wraps the array because a function cannot return a bare one; class_table is then computed at
// compile time.
struct ClassTable {
  u8 v[256];
};
constexpr ClassTable make_table() {
  ClassTable t{};
  for (unsigned c = 0; c < 256; c++) t.v[c] = classify(c);
  return t;
}
constexpr ClassTable class_table = make_table();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool is_blank(char c) { return char_class_table[(u8)c] & CHAR_CLASS_BLANK; }

// Value of a digit byte in bases up to 16, or 16 for anything else.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return (unsigned)(c - '0');
  char l = (char)(c | 0x20);
  if (l >= 'a' && l <= 'f') return (unsigned)(l - 'a' + 10);
  return 16;
}

bool has_hex_prefix(const char *s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }

// Chooses the base for base 0 and steps over a hexadecimal prefix. Base 0
// takes "0x" only before a hexadecimal digit; base 16 always skips it.
const char *fix_base(const char *s, unsigned *base) {
  if (*base == 0) {
    // "0x1f" gives base 16, but "0x" with no hexadecimal digit after it gives base 8, so the
    // callers consume the "0" and stop at the "x".
    if (s[0] == '0')
      *base = has_hex_prefix(s) && digit_value(s[2]) < 16 ? 16 : 8;
    else
      *base = 10;
  }
  if (*base == 16 && has_hex_prefix(s)) s += 2;
  return s;
}
}  // namespace

const u8 char_class_table[256] = {
#define R(i) class_table.v[i], class_table.v[i + 1], class_table.v[i + 2], class_table.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R
};

const char *cmdline_skip_blanks(const char *s) {
  while (is_blank(*s)) s++;
  return s;
}

// Scans to the first blank outside quotes, noting the first "=" past index 0, then cuts by writing
// NULs. The text a="b c" d yields param a and value b c, and returns a pointer to d. An unclosed
// quote extends the argument to the end of the string.
char *cmdline_split_next(char *args, char **param, char **value) {
  bool in_quote = false, quoted = false;
  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  unsigned i = 0, eq = 0;  // eq 0: no split point (an "=" at index 0 never splits)
  for (; args[i]; i++) {
    if (is_blank(args[i]) && !in_quote) break;
    if (!eq && args[i] == '=')
      eq = i;
    else if (args[i] == '"')
      in_quote = !in_quote;
  }
  *param = args;
  if (!eq) {
    *value = nullptr;
  } else {
    args[eq] = 0;
    *value = args + eq + 1;
    if (**value == '"') {
      (*value)++;
      // eq is at least 1 and below i, so i - 1 is a valid index. Once cleared here, the byte no
      // longer matches the quote check for the whole argument below.
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;
  if (args[i]) {
    args[i] = 0;
    return cmdline_skip_blanks(args + i + 1);
  }
  return args + i;
}

u64 boot_strtoull(const char *s, const char **end, unsigned base) {
  s = fix_base(s, &base);
  u64 v = 0;
  for (unsigned d; (d = digit_value(*s)) < base; s++) v = v * base + d;
  if (end) *end = s;
  return v;
}

u64 parse_size_suffix(const char *s, const char **end) {
  const char *p;
  u64 v = boot_strtoull(s, &p, 0);
  unsigned shift = 0;
  // "64K" gives 64 << 10 = 65536. E is a digit in a hexadecimal number, so "0x1e" is 30 while "1e"
  // is 1 << 60. Bits shifted past bit 63 are lost.
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
  }
  if (shift) {
    v <<= shift;
    p++;
  }
  if (end) *end = p;
  return v;
}

bool optlist_contains(const char *list, const char *item) {
  size_t n = boot_strlen(item);
  while (*list) {
    // The first n bytes matched, so list[n] is still within the string or its NUL; testing it
    // keeps "ab" from matching "abc".
    if (!boot_strncmp(list, item, n) && (list[n] == 0 || list[n] == ',')) return true;
    while (*list && *list != ',') list++;
    if (*list == ',') list++;
  }
  return false;
}

int parse_ulong_strict(const char *s, unsigned base, u64 *result) {
  if (*s == '+') s++;
  s = fix_base(s, &base);
  u64 v = 0;
  bool overflow = false, any = false;
  for (unsigned d; (d = digit_value(*s)) < base; s++) {
    any = true;
    // The flag stays set while the loop consumes the remaining digits, because a wrapped v can
    // look valid again.
    if (__builtin_mul_overflow(v, (u64)base, &v) || __builtin_add_overflow(v, (u64)d, &v)) overflow = true;
  }
  // Range is judged before trailing text, so an oversized number followed by junk gives
  // -BOOT_ERANGE. *result is written only on success.
  if (overflow) return -BOOT_ERANGE;
  if (!any) return -BOOT_EINVAL;
  if (*s == '\n') s++;
  if (*s) return -BOOT_EINVAL;
  *result = v;
  return 0;
}
