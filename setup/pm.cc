// Leaving real mode: interrupts and NMIs masked, A20 on, coprocessor and
// interrupt controllers quiet, a flat GDT and a null IDT, then the jump to
// the 32-bit entry with ESI = boot_params. Real mode, never returns.
#include "setup/far.h"
#include "setup/setup.h"

extern "C" {
int a20_gate_open();
void leave_real_mode() __attribute__((noreturn));
void pm_switch_jump(u32 entry, u32 boot_params) __attribute__((noreturn));
}

namespace {

struct BOOT_PACKED descriptor_pointer {
  u16 limit;
  u32 base;
};

// Null, unused, 32-bit flat code 0x10, flat data 0x18, TSS 0x20 (base
// 0x1000, limit 0x67). Written by LTR (busy bit), so not const.
__attribute__((aligned(16))) u8 realmode_gdt_table[40] = {
    0,    0,    0, 0,    0, 0,    0,    0,     //
    0,    0,    0, 0,    0, 0,    0,    0,     //
    0xff, 0xff, 0, 0,    0, 0x9b, 0xcf, 0,     //
    0xff, 0xff, 0, 0,    0, 0x93, 0xcf, 0,     //
    0x67, 0,    0, 0x10, 0, 0x89, 0,    0,     //
};
descriptor_pointer realmode_gdt_pointer;
const descriptor_pointer setup_null_idt_pointer = {0, 0};

void mask_interrupts() {
  const setup_header &h = setup_boot_params.hdr;
  if (h.realmode_swtch) {
    // The loader's hook masks interrupts and NMIs itself.
    asm volatile("pushl %%ebp\n\tlcallw *%0\n\tpopl %%ebp"
                 : : "m"(h.realmode_swtch) : "eax", "ecx", "edx", "ebx", "esi", "edi", "memory");
  } else {
    asm volatile("cli");
    rm_port_io_hooks.out8(0x80, 0x70);  // NMI mask bit of the CMOS index port
    rm_port_pause();
  }
}

}  // namespace

void leave_real_mode() {
  mask_interrupts();
  if (a20_gate_open()) {
    rm_put_text("A20 gate not responding, unable to boot...\n");
    realmode_halt();
  }
  // Reset the legacy coprocessor.
  rm_port_io_hooks.out8(0, 0xf0);
  rm_port_pause();
  rm_port_io_hooks.out8(0, 0xf1);
  rm_port_pause();
  // Every line of both controllers, but the cascade on the primary.
  rm_port_io_hooks.out8(0xff, 0xa1);
  rm_port_pause();
  rm_port_io_hooks.out8(0xfb, 0x21);
  rm_port_pause();

  asm volatile("lidtl %0" : : "m"(setup_null_idt_pointer));
  u32 seg_base = (u32)rm_ds() << 4;
  realmode_gdt_pointer.limit = sizeof realmode_gdt_table - 1;
  realmode_gdt_pointer.base = seg_base + (u32)(rm_addr)realmode_gdt_table;
  asm volatile("lgdtl %0" : : "m"(realmode_gdt_pointer));

  pm_switch_jump(setup_boot_params.hdr.code32_start, seg_base + (u32)(rm_addr)&setup_boot_params);
}
