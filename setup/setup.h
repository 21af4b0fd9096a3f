// Shared state and services of the 16-bit setup program: the BIOS register
// block, port hooks, heap, console, string helpers. Real mode, CS = DS = ES =
// SS = the setup segment, BIOS services live (the same sources build hosted
// for unit tests, where pointers are host pointers).
#pragma once

#include <boot/boot_params.h>
#include <boot/types.h>
#include <stdarg.h>

#if defined(BOOT_REAL16) && defined(__SSE__)
#error "setup code must not use SSE registers"
#endif

// Segment offsets: 32 bits in the 16-bit build, host pointers in tests.
using rm_addr = uintptr_t;

template <typename T>
inline u16 rm_off(T *p) {
  return (u16)(rm_addr)p;
}

// One BIOS call: the POPAD/PUSHAD image, the data segments, the flags.
struct BOOT_PACKED bios_regs {
  union { u32 edi; u16 di; };
  union { u32 esi; u16 si; };
  union { u32 ebp; u16 bp; };
  u32 _esp;
  union { u32 ebx; u16 bx; struct { u8 bl, bh; }; };
  union { u32 edx; u16 dx; struct { u8 dl, dh; }; };
  union { u32 ecx; u16 cx; struct { u8 cl, ch; }; };
  union { u32 eax; u16 ax; struct { u8 al, ah; }; };
  u16 gs, fs, es, ds;
  u32 eflags;
};
static_assert(sizeof(bios_regs) == 44);
static_assert(__builtin_offsetof(bios_regs, eax) == 28);
static_assert(__builtin_offsetof(bios_regs, gs) == 32);
static_assert(__builtin_offsetof(bios_regs, eflags) == 40);

inline constexpr u32 FLAGS_CF = 1u << 0;
inline constexpr u32 FLAGS_ZF = 1u << 6;

struct rm_port_io_hooks_table {
  u8 (*in8)(u16 port);
  void (*out8)(u8 value, u16 port);
  void (*out16)(u16 value, u16 port);
};

extern "C" {
// BIOS-call trampoline (realmode.S; a fake in host tests).
void bios_int_call(u8 int_no, const bios_regs *in, bios_regs *out);
void bios_regs_reset(bios_regs *regs);

extern boot_params setup_boot_params;
extern rm_addr rm_heap_next, rm_heap_end;
extern rm_port_io_hooks_table rm_port_io_hooks;
extern u32 rm_serial_port_base;
extern char setup_end[];

u8 rm_in8_native(u16 port);
void rm_out8_native(u8 value, u16 port);
void rm_out16_native(u16 value, u16 port);
void rm_port_pause();

void rm_put_char(int ch);
void rm_put_text(const char *s);
int rm_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
int rm_format_into(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
int rm_format_text(char *buffer, const char *format, va_list args);
// The formatter with a bound: at most size - 1 characters are stored, the
// result is NUL-terminated when size is not 0; returns the stored length.
int rm_format_bounded(char *buffer, u32 size, const char *format, va_list args);

int rm_strcmp(const char *a, const char *b);
int rm_strncmp(const char *a, const char *b, u32 n);
u32 rm_strnlen(const char *s, u32 max);
u64 rm_strtoull(const char *s, const char **end, unsigned base);
int rm_is_hex_digit(int ch);
void rm_memcpy(void *dst, const void *src, u32 n);
void fs_block_read(void *dst, u32 src, u32 n);

[[noreturn]] void realmode_halt();
[[noreturn]] void setup_main();
}

// The heap of the setup program: bump allocation, 2-byte aligned.
inline int rm_heap_room() { return (int)(rm_heap_end - rm_heap_next); }
inline void rm_heap_align2() { rm_heap_next = (rm_heap_next + 1) & ~(rm_addr)1; }
inline void *rm_heap_alloc(u32 n) {
  rm_addr p = (rm_heap_next + 1) & ~(rm_addr)1;
  rm_heap_next = p + n;
  return (void *)p;
}

// The heap end for a loader that names one: never closer than the 1 KiB
// stack reserve below the stack pointer (none at all for a stack that low).
inline constexpr u32 RM_STACK_RESERVE = 0x400;
inline u32 rm_heap_limit(u16 heap_end_ptr, u32 sp) {
  u32 end = (u32)heap_end_ptr + 0x200;
  u32 limit = sp > RM_STACK_RESERVE ? sp - RM_STACK_RESERVE : 0;
  return end < limit ? end : limit;
}

inline bool rm_cmdline_reachable() { return setup_boot_params.hdr.cmd_line_ptr <= 0xfffff; }
