// The A20 gate: test the line by aliasing, then try the BIOS, the 8042
// output port and port 0x92, with bounded attempts. Real mode, interrupts
// masked by the caller.
#include "setup/far.h"
#include "setup/setup.h"

extern "C" {
int a20_check_on(u32 loops);
int kbc_drain_wait();
int a20_gate_open();
}

namespace {
constexpr u32 A20_SHORT_TEST = 32;
constexpr u32 A20_LONG_TEST = 0x200000;
constexpr unsigned A20_ATTEMPTS = 255;
}  // namespace

// Linear 0x200 and 0xffff:0x210 (linear 0x100200) are the same word while
// A20 is off.
int a20_check_on(u32 loops) {
  if (!loops) return 0;
  set_fs(0);
  set_gs(0xffff);
  u32 saved = rdfs32(0x200), value = saved;
  int on = 0;
  while (loops--) {
    wrfs32(++value, 0x200);
    rm_port_pause();
    if (rdgs32(0x210) != value) {
      on = 1;
      break;
    }
  }
  wrfs32(saved, 0x200);
  return on;
}

int kbc_drain_wait() {
  unsigned strikes = 0;
  for (u32 loops = 100000; loops; loops--) {
    rm_port_pause();
    u8 status = rm_port_io_hooks.in8(0x64);
    // A floating bus reads 0xff: no controller.
    if (status == 0xff && ++strikes >= 32) return -1;
    if (status & 1) {
      rm_port_pause();
      (void)rm_port_io_hooks.in8(0x60);
    } else if (!(status & 2)) {
      return 0;
    }
  }
  return -1;
}

int a20_gate_open() {
  for (unsigned attempt = 0; attempt < A20_ATTEMPTS; attempt++) {
    if (a20_check_on(A20_SHORT_TEST)) return 0;

    bios_regs r;
    bios_regs_reset(&r);
    r.ax = 0x2401;
    bios_int_call(0x15, &r, nullptr);
    if (a20_check_on(A20_SHORT_TEST)) return 0;

    int kbc = kbc_drain_wait();
    if (a20_check_on(A20_SHORT_TEST)) return 0;
    if (kbc == 0) {
      (void)kbc_drain_wait();
      rm_port_io_hooks.out8(0xd1, 0x64);  // write the output port
      (void)kbc_drain_wait();
      rm_port_io_hooks.out8(0xdf, 0x60);  // with the A20 bit set
      (void)kbc_drain_wait();
      rm_port_io_hooks.out8(0xff, 0x64);  // null command
      (void)kbc_drain_wait();
      if (a20_check_on(A20_LONG_TEST)) return 0;
    }

    u8 v = rm_port_io_hooks.in8(0x92);
    v = (u8)((v | 0x02) & ~0x01);  // A20 on, never the reset bit
    rm_port_io_hooks.out8(v, 0x92);
    if (a20_check_on(A20_LONG_TEST)) return 0;
  }
  return -1;
}
