// #VC (VMM communication exception) handlers of the three stages: the 32-bit
// CPUID-only table, the early 64-bit CPUID handler and the full handler
// (CPUID, RDTSC, RDTSCP, port I/O) that works through the GHCB page.
#pragma once

#include <boot/types.h>

struct pt_regs;

extern "C" {
// Stage 0 (coco/sev_head32.S, 32-bit code, register contract there): the
// CPUID-only table and its LIDT operand (u16 limit, u32 base).
extern u32 vc_idt_32[32][2];
extern u8 vc_idt_32_descriptor[6];
// Fills gate 29 of vc_idt_32 and loads it. Clobbers nothing but the flags.
void load_vc_idt_32();
// The stage-0 handler itself and its pieces (32-bit code, not callable from
// 64-bit code).
void vc_cpuid_handler_32();
void put_idt_gate_32(u32 handler, u32 vector, u32 table);
void msr_cpuid_register_32();

// Stage 1: CPUID from the SNP table or the MSR protocol (vc_entry_stub_early).
void vc_cpuid_handler_early(pt_regs *regs, u64 exit_code);
// Stage 2: everything through the GHCB page (vc_entry_stub).
void vc_emulate_handler(pt_regs *regs, u64 exit_code);
}
