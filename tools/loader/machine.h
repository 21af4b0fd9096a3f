// The test loader's access to the machine: COM1, the exit device, CPUID and
// the mode switches of entry.S. 32-bit protected mode, paging off.
#pragma once

#include <boot/types.h>

// One copy or zero fill in long mode, for ranges that reach above 4 GiB.
struct CopyJob {
  u64 dst;
  u64 src;
  u64 len;
  u32 zero_fill;
  u32 pad;
};
static_assert(sizeof(CopyJob) == 32);

extern "C" {
void gdt_load(u32 gdtr_address);
void lm_copy(u32 top_table, u32 cr4_extra, const CopyJob *job);
[[noreturn]] void enter64(u32 top_table, u32 cr4_extra, u32 entry_lo, u32 entry_hi,
                          u32 boot_params, u32 stack_top);
[[noreturn]] void enter32(u32 entry, u32 boot_params, u32 stack_top);
extern char __loader_start[], __loader_end[];
}

inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline void outl(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void cpuid(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d) {
  asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(sub));
}

void serial_init();
void say(const char *s);
void say_n(const char *s, u32 n);
void say_hex(u64 v);
// "testloader: " + text + newline.
void note(const char *text);
// Prints "testloader: error: " + what (+ detail), leaves QEMU through the
// exit device with status LOADER_EXIT_FAILURE and halts.
[[noreturn]] void loader_fail(const char *what, const char *detail = nullptr, u32 detail_len = 0);
[[noreturn]] void loader_fail_at(const char *what, u64 address);

// Value written to the exit device on a loader error: QEMU exits with 37.
inline constexpr u32 LOADER_EXIT_FAILURE = 0x12;
