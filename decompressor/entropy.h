// Boot entropy: hashes the version banner and boot_params and mixes in
// RDRAND, the time-stamp counter or the 8254 count. Long mode; also called
// by the EFI stub under boot services (where no port hooks exist).
#pragma once

#include <boot/types.h>

extern "C" {
// The image's full version banner (NUL-terminated).
extern const char version_banner[];
}

inline constexpr u64 ENTROPY_MIX_CONSTANT = 0x5D6008CBF3848DD3ull;

// One 64-bit value per call; `purpose` only names the use.
u64 boot_random_value(const char *purpose);

// The pieces, for callers that hash other data the same way.
// h = rotate_right(h, 7) ^ w over `count` little-endian u64 words at `data`.
u64 entropy_hash_words(u64 h, const void *data, size_t count);
// The 128-bit product with the mixing constant, halves added.
u64 entropy_fold(u64 h);
