// Memory detection through INT 15h: the E820 map, the E801 size and the 88h
// size, all kept in boot_params. Real mode, BIOS services live.
#include "setup/setup.h"

extern "C" {
boot_e820_entry e820_scratch_entry;
void memory_size_probe();
}

namespace {

constexpr u32 SMAP = 0x534d4150;

void probe_e820() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ax = 0xe820;
  in.cx = sizeof(boot_e820_entry);
  in.edx = SMAP;
  in.di = rm_off(&e820_scratch_entry);
  unsigned count = 0;
  do {
    bios_int_call(0x15, &in, &out);
    in.ebx = out.ebx;
    if (out.eflags & FLAGS_CF) break;
    // A BIOS that forgets the signature part-way cannot be trusted at all.
    if (out.eax != SMAP) {
      count = 0;
      break;
    }
    rm_memcpy(&setup_boot_params.e820_table[count++], &e820_scratch_entry, sizeof(boot_e820_entry));
  } while (in.ebx && count < E820_MAX_ENTRIES_BOOT_PARAMS);
  setup_boot_params.e820_entries = (u8)count;
}

void probe_e801() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0xe801;
  bios_int_call(0x15, &r, &r);
  if (r.eflags & FLAGS_CF) return;
  if (r.cx || r.dx) {
    r.ax = r.cx;
    r.bx = r.dx;
  }
  if (r.ax > 0x3c00) return;
  setup_boot_params.alt_mem_k = r.ax == 0x3c00 ? ((u32)r.bx << 6) + 0x3c00 : r.ax;
}

void probe_88() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x88;
  bios_int_call(0x15, &r, &r);
  setup_boot_params.screen_info.ext_mem_k = r.ax;
}

}  // namespace

void memory_size_probe() {
  probe_e820();
  probe_e801();
  probe_88();
}
