// The decompressor's 64-bit exception table: filled at run time (handler
// addresses are the stubs' run-time addresses), loaded before and after the
// image moves, and emptied before the kernel proper runs. Long mode,
// identity-mapped, interrupts off.
#include "decompressor/idt.h"

#include <boot/coco/sev_defs.h>

#include "coco/ghcb.h"
#include "coco/sev_setup.h"

extern "C" {
// Initialised data: the table and its pointer move with the image.
__attribute__((section(".data"))) gate_struct early_idt_gates[EARLY_IDT_ENTRIES] = {};
__attribute__((section(".data"))) desc_ptr early_idt_pointer = {EARLY_IDT_ENTRIES * sizeof(gate_struct) - 1, 0};
u32 early_nmi_tally;

#ifdef BOOT_FREESTANDING
void idt_load(const desc_ptr *pointer) { asm volatile("lidt %0" ::"m"(*pointer) : "memory"); }
#endif

void set_idt_gate(u32 vector, u64 handler) {
  gate_struct gate = {};
  gate.offset_low = handler & 0xffff;
  gate.segment = IDT_CODE_SELECTOR;
  gate.bits = IDT_TRAP_GATE_BITS;
  gate.offset_middle = (handler >> 16) & 0xffff;
  gate.offset_high = (u32)(handler >> 32);
  early_idt_gates[vector] = gate;
}

static u64 stub_address(void (*stub)()) { return reinterpret_cast<u64>(stub); }

// The table's address changes with the move, so it is taken anew at each load.
static void load_early_idt() {
  early_idt_pointer.address = reinterpret_cast<u64>(early_idt_gates);
  idt_load(&early_idt_pointer);
}

void install_early_idt() {
  set_idt_gate(VECTOR_VC, stub_address(vc_entry_stub_early));
  load_early_idt();
}

void install_full_idt() {
  set_idt_gate(VECTOR_PF, stub_address(pf_entry_stub));
  set_idt_gate(VECTOR_NMI, stub_address(nmi_entry_stub));
  // The gate that came over with the move still names the early stub at its
  // old address. Without SEV-ES no #VC can arise: the gate is left not
  // present rather than pointing at address 0.
  if (cached_sev_status_msr & SEV_STATUS_SEV_ES)
    set_idt_gate(VECTOR_VC, stub_address(vc_entry_stub));
  else
    early_idt_gates[VECTOR_VC] = gate_struct{};
  load_early_idt();
}

void drop_exception_handlers() {
  // Retirement may change page-table bits and fault: the gates stay until then.
  retire_boot_ghcb();
  early_idt_pointer.size = 0;
  early_idt_pointer.address = 0;
  idt_load(&early_idt_pointer);
}

void count_spurious_nmi(pt_regs *, u64) { early_nmi_tally = early_nmi_tally + 1; }
}
