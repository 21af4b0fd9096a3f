// BIOS register blocks, the plain port routines and the port delay of the
// setup program; also its boot_params. Real mode (hosted in unit tests,
// where the natives are never installed).
#include "setup/far.h"
#include "setup/setup.h"

extern "C" {
boot_params setup_boot_params;
rm_port_io_hooks_table rm_port_io_hooks;
}

void bios_regs_reset(bios_regs *regs) {
  u8 *p = (u8 *)regs;
  for (unsigned i = 0; i < sizeof *regs; i++) p[i] = 0;
  // Carry set: a service that leaves it alone reads as failed.
  regs->eflags = FLAGS_CF;
  regs->ds = regs->es = rm_ds();
  regs->fs = rm_fs();
  regs->gs = rm_gs();
}

#ifdef BOOT_REAL16
u8 rm_in8_native(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void rm_out8_native(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void rm_out16_native(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
#endif

void rm_port_pause() { rm_port_io_hooks.out8(0, 0x80); }
