// String, number and block-copy routines of the setup program, and the
// memory primitives the compiler may call. Real mode (portable: the hosted
// build uses the fake far memory of far.h).
#include "setup/far.h"
#include "setup/setup.h"

// Compares, measures, parses and copies for the rest of the setup program. The number parser
// builds on the digit helpers and reports where it stopped, which lets callers walk through an
// option string. fs_block_read goes through FS, which the caller must have set. In the 16-bit
// build memcpy is a wrapper over rm_memcpy; in the hosted build it is the other way round.
int rm_strcmp(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return (u8)*a - (u8)*b;
}

int rm_strncmp(const char *a, const char *b, u32 n) {
  for (; n; n--, a++, b++) {
    if ((u8)*a != (u8)*b) return (u8)*a < (u8)*b ? -1 : 1;
    if (!*a) break;
  }
  return 0;
}

u32 rm_strnlen(const char *s, u32 max) {
  u32 n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int rm_is_hex_digit(int ch) {
  return (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f');
}

namespace {
unsigned digit_value(int ch) {
  if (ch >= '0' && ch <= '9') return (unsigned)(ch - '0');
  ch |= 0x20;
  if (ch >= 'a' && ch <= 'f') return (unsigned)(ch - 'a' + 10);
  // 16 is no digit in any base up to 16, so it ends the parsing loop.
  return 16;
}
}  // namespace

u64 rm_strtoull(const char *s, const char **end, unsigned base) {
  bool hex_prefix = s[0] == '0' && (s[1] | 0x20) == 'x' && rm_is_hex_digit(s[2]);
  // With base 0, "0x3f8" is read as hexadecimal, "017" as octal and "17" as decimal.
  if (base == 0) base = hex_prefix ? 16 : s[0] == '0' ? 8 : 10;
  if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') s += 2;
  u64 v = 0;
  for (unsigned d; (d = digit_value(*s)) < base; s++) v = v * base + d;
  if (end) *end = s;
  return v;
}

void fs_block_read(void *dst, u32 src, u32 n) {
  u8 *d = (u8 *)dst;
  while (n--) *d++ = rdfs8(src++);
}

#ifdef BOOT_REAL16
void rm_memcpy(void *dst, const void *src, u32 n) {
  u32 d0, d1, d2;
  // Copies whole dwords, then the remainder: 7 bytes are one dword and 3 bytes. ECX is reloaded in
  // between, so its output is early-clobber to keep the remainder out of that register. The stores
  // go through ES, which must equal DS.
  asm volatile("rep; movsl\n\tmovl %4, %%ecx\n\trep; movsb"
               : "=&c"(d0), "=&D"(d1), "=&S"(d2)
               : "0"(n >> 2), "g"(n & 3), "1"(dst), "2"(src)
               : "memory");
}

extern "C" {
void *memcpy(void *dst, const void *src, size_t n) {
  rm_memcpy(dst, src, n);
  return dst;
}
void *memset(void *dst, int c, size_t n) {
  u8 *d = (u8 *)dst;
  while (n--) *d++ = (u8)c;
  return dst;
}
int memcmp(const void *a, const void *b, size_t n) {
  const u8 *x = (const u8 *)a, *y = (const u8 *)b;
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}
}
#else
#include <string.h>
void rm_memcpy(void *dst, const void *src, u32 n) { memcpy(dst, src, n); }
#endif
