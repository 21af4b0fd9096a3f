// Shared declarations of the test kernel proper (long mode, its own page
// tables, high mapping, interrupts off, single thread).
#pragma once

#include <boot/types.h>

// RIP-relative address of a symbol: right wherever the kernel runs, since
// it does not depend on any relocation.
#define TK_RIP_ADDR(sym)                               \
  ({                                                   \
    u64 rip_addr_;                                     \
    asm("leaq " #sym "(%%rip), %0" : "=r"(rip_addr_)); \
    rip_addr_;                                         \
  })

extern "C" {
// Set by the entry code before the kernel moves to its high mapping.
extern u64 tk_entry_rflags, tk_entry_cr4, tk_boot_params, tk_phys, tk_virt;
extern u8 tk_entry_idtr[16];
extern u64 tk_pt_next, tk_pt_end;
int tk_map(u64 va, u64 entry, int level);
[[noreturn]] void tk_main(u64 boot_params_phys);
}

namespace tk {

// COM1 at 115200 8N1, polled.
void uart_init();
// The report line: begin_line gathers what put_* write; end_line prints
// "TESTKERNEL result=ok|fail", the gathered pairs, why="..." on failure.
void begin_line();
void end_line(bool ok, const char *why);
void put_char(char c);
void put_str(const char *s);
void put_hex(u64 v);
void put_dec(u64 v);
void put_key_hex(const char *key, u64 v);
void put_key_dec(const char *key, u64 v);
// The bytes between double quotes, with quotes, backslashes and
// non-printables escaped.
void put_quoted(const char *s, u64 n);

// Ends QEMU through isa-debug-exit (status 33 for ok, 35 for failure).
[[noreturn]] void exit_qemu(bool ok);

// Identity-maps [phys, phys + len) with 2 MiB pages; false when the
// page-table pool is exhausted.
bool map_identity(u64 phys, u64 len);

inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

}  // namespace tk
