// Boot heap and payload unpacking: one-shot Zstandard decoding into the
// output buffer, ELF segment placement and relocation. Long mode, output
// identity-mapped; called by the main routine and by the EFI stub.
#pragma once

#include <boot/types.h>

extern "C" {
extern u8 boot_heap_area[];
extern u64 heap_start, heap_limit, heap_next;
extern s32 heap_live_count;
inline constexpr u64 BOOT_HEAP_SIZE = 0x30000;

void *boot_heap_alloc(int size);
void boot_heap_release(void *pointer);

using unpack_error_fn = void (*)(const char *message);
// Returns the entry's offset from outbuf, or ~0 after a failure reported
// through error_cb. ELF and relocation failures call boot_fatal.
u64 unpack_and_place_kernel(u64 outbuf, u64 virt_addr, unpack_error_fn error_cb);
u64 report_zstd_failure(size_t result, unpack_error_fn error_cb);

// Build constants of the payload (generated from the kernel proper's link).
extern const u8 compressed_payload[];
extern const u32 payload_packed_size;
extern const u32 payload_unpacked_size;
extern const u64 kernel_mem_size;
extern const u64 reloc_field_window;
}

inline constexpr u64 kernel_load_base = 0x1000000;

// A payload as unpacking sees it; the image's own comes from its build
// constants, host tests describe their own.
struct kernel_payload {
  const u8 *data;
  u32 packed_size;     // frame plus its 4-byte size trailer
  u32 unpacked_size;   // ELF image plus relocation table
  u64 field_window;    // relocated fields lie within outbuf + this
};
u64 unpack_payload(const kernel_payload &payload, u64 outbuf, u64 virt_addr, unpack_error_fn error_cb);
