/* Freestanding stand-in: the decoder runs on a static context and never allocates. */
#pragma once
#include <stddef.h>
void *malloc(size_t n);
void *calloc(size_t n, size_t s);
void free(void *p);
