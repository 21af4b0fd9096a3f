/* Forced into every freestanding translation unit: every symbol binds
 * locally, so all references are PC-relative and the link needs no
 * load-time relocation; the image never touches SSE or x87 state. */
#pragma once
#if defined(__SSE__) && !defined(BOOT_ALLOW_SSE)
#error "image code must not use SSE registers"
#endif
#pragma GCC visibility push(hidden)
