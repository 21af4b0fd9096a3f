/* Bridge to the Zstandard decoder built from its source. The static
 * context's workspace size is derived from the decoder's own context type.
 * Long mode; the decoder works in the caller's workspace and never allocates. */
#define ZSTD_STATIC_LINKING_ONLY
#include <stdbool.h>

#include "zstd.h"
#include "zstd_errors.h"
#include "decompress/zstd_decompress_internal.h"

/* Rounded to 64 bytes so the workspace start and end stay cache-line aligned. */
#define ZSTD_WORKSPACE_SIZE ((sizeof(ZSTD_DCtx) + 63) & ~(size_t)63)
_Static_assert(ZSTD_WORKSPACE_SIZE >= sizeof(ZSTD_DCtx), "workspace below ZSTD_estimateDCtxSize()");

const size_t zstd_workspace_size = ZSTD_WORKSPACE_SIZE;

struct zstd_dctx *zstd_init_static(void *workspace, size_t size) {
  return (struct zstd_dctx *)ZSTD_initStaticDCtx(workspace, size);
}
size_t zstd_frame_size(const void *src, size_t size) { return ZSTD_findFrameCompressedSize(src, size); }
size_t zstd_decompress(struct zstd_dctx *dctx, void *dst, size_t capacity, const void *src, size_t size) {
  return ZSTD_decompressDCtx((ZSTD_DCtx *)dctx, dst, capacity, src, size);
}
bool zstd_is_error(size_t result) { return ZSTD_isError(result); }
unsigned zstd_error_code(size_t result) { return (unsigned)ZSTD_getErrorCode(result); }

#ifdef BOOT_FREESTANDING
/* The decoder runs on a static context only; nothing may allocate. */
void *malloc(size_t n) { (void)n; return 0; }
void *calloc(size_t n, size_t s) { (void)n; (void)s; return 0; }
void free(void *p) { (void)p; }
#endif
