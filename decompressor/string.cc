// String and memory routines of the image. Freestanding, any CPU mode. The
// loops must not be turned back into calls of themselves by the optimiser.
#include "decompressor/string.h"

#include "decompressor/console.h"

// Plain loops supply the memory and string primitives, with no C library beneath them. The
// routines share no state. The copy routine hands an overlapping upward move to the memmove
// routine after a console warning, and the substring search is built on the length and compare
// routines. Callers must pass valid lengths or terminated strings, since pointers are not checked.
#define NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {
using u64_unaligned = u64 __attribute__((may_alias, aligned(1)));
}

extern "C" {

NO_LIBCALL void *boot_memmove(void *dst, const void *src, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  if (d == s || n == 0) return dst;
  // Forward order works when dst is below src or past its end. Otherwise the top byte must go
  // first: with d = s + 2 and n = 4, s[3] is copied to s[5] before s[1] overwrites it.
  if (d < s || d >= s + n) {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  } else {
    for (size_t i = n; i-- > 0;) d[i] = s[i];
  }
  return dst;
}

NO_LIBCALL void *boot_memcpy(void *dst, const void *src, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  // A forward copy would overwrite source bytes not yet read.
  if (s < d && (size_t)(d - s) < n) {
    boot_warning("Avoiding potentially unsafe overlapping memcpy()!");
    return boot_memmove(dst, src, n);
  }
  size_t i = 0;
  // The unaligned type lets any address be used here; 13 bytes go as one word and five single
  // bytes.
  for (; i + 8 <= n; i += 8) *reinterpret_cast<u64_unaligned *>(d + i) = *reinterpret_cast<const u64_unaligned *>(s + i);
  for (; i < n; i++) d[i] = s[i];
  return dst;
}

NO_LIBCALL void *boot_memset(void *dst, int c, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  for (size_t i = 0; i < n; i++) d[i] = (u8)c;
  return dst;
}

int boot_memcmp(const void *a, const void *b, size_t n) {
  const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return 1;
  return 0;
}

NO_LIBCALL size_t boot_strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

NO_LIBCALL size_t boot_strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int boot_strcmp(const char *a, const char *b) {
  const u8 *x = reinterpret_cast<const u8 *>(a), *y = reinterpret_cast<const u8 *>(b);
  while (*x && *x == *y) x++, y++;
  return (int)*x - (int)*y;
}

int boot_strncmp(const char *a, const char *b, size_t n) {
  const u8 *x = reinterpret_cast<const u8 *>(a), *y = reinterpret_cast<const u8 *>(b);
  for (; n; n--, x++, y++) {
    if (*x != *y) return (int)*x - (int)*y;
    if (!*x) break;
  }
  return 0;
}

char *boot_strchr(const char *s, int c) {
  for (;; s++) {
    // Testing for c before the terminator makes a search for 0 return the terminator's address.
    if (*s == (char)c) return const_cast<char *>(s);
    if (!*s) return nullptr;
  }
}

char *boot_strstr(const char *haystack, const char *needle) {
  size_t n = boot_strlen(needle);
  if (!n) return const_cast<char *>(haystack);
  size_t h = boot_strlen(haystack);
  // h is the length still left, so the compare never reads past the terminator.
  for (; h >= n; h--, haystack++)
    if (!boot_memcmp(haystack, needle, n)) return const_cast<char *>(haystack);
  return nullptr;
}
}
