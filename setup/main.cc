// The fixed order of the setup program: header copy, command line, console,
// heap, processor check, firmware queries, video, protected mode. Real mode,
// BIOS interrupts enabled until the last step.
#include "setup/cmdline.h"
#include "setup/cpu.h"
#include "setup/far.h"
#include "setup/video.h"

extern "C" {
void memory_size_probe();
void edd_gather();
void leave_real_mode() __attribute__((noreturn));
}

namespace {

constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;

void copy_header() {
  // The header as the loader left it in our segment.
  rm_memcpy(&setup_boot_params.hdr, (const void *)(rm_addr)0x1f1, sizeof(setup_header));
}

// Loaders of the old protocol leave the magic and an offset at 0x20.
void old_command_line() {
  setup_header &h = setup_boot_params.hdr;
  if (h.cmd_line_ptr) return;
  set_fs(rm_ds());
  if (rdfs16(0x20) != OLD_CMDLINE_MAGIC) return;
  u16 off = rdfs16(0x22);
  u32 seg = off < h.setup_move_size ? rm_ds() : 0x9000;
  h.cmd_line_ptr = (seg << 4) + off;
}

void heap_setup() {
  const setup_header &h = setup_boot_params.hdr;
  if (!(h.loadflags & LOADFLAG_HEAP)) {
    rm_put_text("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  u32 sp;
  asm volatile("movl %%esp, %0" : "=rm"(sp));
  rm_heap_end = rm_heap_limit(h.heap_end_ptr, sp);
}

void set_operating_mode() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0xec00;
  r.bx = 2;  // long mode
  bios_int_call(0x15, &r, nullptr);
}

void keyboard_setup() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x02;
  bios_int_call(0x16, &r, &r);
  setup_boot_params.kbd_status = r.al;
  bios_regs_reset(&r);
  r.ax = 0x0305;  // fastest typematic rate, shortest delay
  r.bx = 0;
  bios_int_call(0x16, &r, nullptr);
}

void read_ist_info() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0xe980;
  r.edx = 0x47534943;
  bios_int_call(0x15, &r, &r);
  ist_info &ist = setup_boot_params.ist_info;
  ist.signature = r.eax;
  ist.command = r.ebx;
  ist.event = r.ecx;
  ist.perf_level = r.edx;
}

}  // namespace

void setup_main() {
  rm_port_io_hooks.in8 = rm_in8_native;
  rm_port_io_hooks.out8 = rm_out8_native;
  rm_port_io_hooks.out16 = rm_out16_native;
  copy_header();
  old_command_line();
  rm_serial_console_from_cmdline();
  if (!rm_cmdline_reachable() || rm_cmdline_flag("debug") > 0) rm_put_text("early console in setup code\n");
  heap_setup();
  if (cpu_gate_check()) {
    rm_put_text("Unable to boot - please use a kernel appropriate for your CPU.\n");
    realmode_halt();
  }
  set_operating_mode();
  memory_size_probe();
  keyboard_setup();
  read_ist_info();
  edd_gather();
  video_mode_setup();
  leave_real_mode();
}
