// The decompressor's 64-bit interrupt descriptor table (vectors 0 to 31):
// the early #VC-only table, the full table (#PF, NMI, #VC) and its removal
// before the kernel proper runs; the register frame of the entry stubs.
// Long mode, identity-mapped, interrupts off.
#pragma once

#include <boot/types.h>

#include <stddef.h>

// The frame every entry stub builds, lowest address first. What a handler
// writes here is what the interrupted code resumes with.
struct pt_regs {
  u64 r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
  u64 orig_ax;  // error code (0 for an NMI)
  u64 ip, cs, flags, sp, ss;  // pushed by the processor
};

// 64-bit interrupt/trap gate (AMD64 APM vol. 2, "Interrupt-Gate and
// Trap-Gate Descriptors").
struct BOOT_PACKED gate_struct {
  u16 offset_low;
  u16 segment;
  u16 bits;  // ist 2:0, zero 7:3, type 12:8, dpl 14:13, p 15
  u16 offset_middle;
  u32 offset_high;
  u32 reserved;
};

struct BOOT_PACKED desc_ptr {
  u16 size;
  u64 address;
};

inline constexpr u16 IDT_CODE_SELECTOR = 0x10;  // 64-bit code of the head's GDT
inline constexpr u16 IDT_TRAP_GATE_BITS = 0x8f00;  // present, DPL 0, 64-bit trap gate
inline constexpr u32 EARLY_IDT_ENTRIES = 32;

static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(offsetof(pt_regs, ax) == 10 * 8 && offsetof(pt_regs, di) == 14 * 8);
static_assert(offsetof(pt_regs, orig_ax) == 15 * 8 && offsetof(pt_regs, ip) == 16 * 8);
static_assert(offsetof(pt_regs, flags) == 18 * 8 && offsetof(pt_regs, ss) == 20 * 8);
static_assert(sizeof(gate_struct) == 16);
static_assert(offsetof(gate_struct, segment) == 2 && offsetof(gate_struct, bits) == 4);
static_assert(offsetof(gate_struct, offset_middle) == 6 && offsetof(gate_struct, offset_high) == 8);
static_assert(offsetof(gate_struct, reserved) == 12);
static_assert(sizeof(desc_ptr) == 10);

extern "C" {
// Initialised data: the table moves with the image.
extern gate_struct early_idt_gates[EARLY_IDT_ENTRIES];
extern desc_ptr early_idt_pointer;
// NMIs taken since install_full_idt (BSS).
extern u32 early_nmi_tally;

// 64-bit head, before the move: #VC gate only (vc_entry_stub_early).
void install_early_idt();
// Relocated continuation, after the BSS clear: #PF, NMI and, in SEV-ES
// guests, #VC (vc_entry_stub).
void install_full_idt();
// Retires the boot GHCB, then loads an empty table (limit 0, base 0).
void drop_exception_handlers();
// The NMI handler: counts and returns.
void count_spurious_nmi(pt_regs *regs, u64 error_code);

// The entry stubs (decompressor/idt_stubs.S); reached only through the table.
void pf_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_early();
void vc_entry_stub();

// Writes one trap gate for `handler` into early_idt_gates[vector].
void set_idt_gate(u32 vector, u64 handler);
// LIDT (a seam: decompressor/idt.cc in the image, a recorder in tests).
void idt_load(const desc_ptr *pointer);
}
