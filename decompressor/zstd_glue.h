// The few Zstandard calls unpacking makes, behind C++ names, so the decoder's
// headers stay inside zstd_glue.c. Long mode; no allocation, no state of its own.
#pragma once

#include <boot/types.h>

struct zstd_dctx;

extern "C" {
extern const size_t zstd_workspace_size;
zstd_dctx *zstd_init_static(void *workspace, size_t size);
size_t zstd_frame_size(const void *src, size_t size);
size_t zstd_decompress(zstd_dctx *dctx, void *dst, size_t capacity, const void *src, size_t size);
bool zstd_is_error(size_t result);
unsigned zstd_error_code(size_t result);
}
