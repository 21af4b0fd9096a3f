// String and memory routines of the image (decompressor, EFI stub, decoder).
// Freestanding, any CPU mode; no state. In the image they carry the C names
// the compiler and the Zstandard decoder call; hosted builds give them a
// boot_ prefix so tests exercise this code instead of the C library's.
#pragma once

#include <boot/types.h>

#ifndef BOOT_HOSTED
#define boot_memcpy memcpy
#define boot_memmove memmove
#define boot_memset memset
#define boot_memcmp memcmp
#define boot_strlen strlen
#define boot_strnlen strnlen
#define boot_strcmp strcmp
#define boot_strncmp strncmp
#define boot_strchr strchr
#define boot_strstr strstr
#endif

extern "C" {
// Copies forwards; when dst overlaps src from above it warns through the
// console ("Avoiding potentially unsafe overlapping memcpy()!") and copies
// as memmove instead.
void *boot_memcpy(void *dst, const void *src, size_t n);
void *boot_memmove(void *dst, const void *src, size_t n);
void *boot_memset(void *dst, int c, size_t n);
// 0 when the blocks are equal, 1 otherwise (no ordering).
int boot_memcmp(const void *a, const void *b, size_t n);
size_t boot_strlen(const char *s);
size_t boot_strnlen(const char *s, size_t max);
int boot_strcmp(const char *a, const char *b);
int boot_strncmp(const char *a, const char *b, size_t n);
char *boot_strchr(const char *s, int c);
char *boot_strstr(const char *haystack, const char *needle);
}
