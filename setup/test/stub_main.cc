// The stub's report: what the setup part handed over (mode, selectors,
// registers, interrupt state, A20, PIC masks) and what it recorded in
// boot_params, as "SETUPSTUB key=value" lines on COM1; then QEMU exits
// through isa-debug-exit. 32-bit protected mode, paging off, no firmware.
#include <boot/boot_params.h>

// Prints the machine state found at entry and the boot_params block that the saved esi points to.
// stub_main() only reads entry_state, so it has to be filled before stub_main() runs. Each report
// line is opened by line(), extended by kv() with a key and a hex value, and closed by end(); the
// text goes through putc(), which polls the UART and needs no interrupts. After the last line the
// stub asks QEMU to exit.
struct __attribute__((packed)) EntryState {
  u32 eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags, cr0;
  u16 cs, ds, es, fs, gs, ss, tr, ldtr;
  // Limit and base lie back to back, the 6-byte layout that sidt and sgdt store. Packing matters
  // here: idt_base sits at offset 58, where normal alignment would move it to 60.
  u16 idt_limit;
  u32 idt_base;
  u16 gdt_limit;
  u32 gdt_base;
};
extern "C" EntryState entry_state;
EntryState entry_state;

namespace {

inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void putc(char c) {
  // Bit 0x20 of the line status register says the transmitter can take a byte; writing earlier
  // could lose output.
  while (!(inb(0x3f8 + 5) & 0x20)) {
  }
  outb((u8)c, 0x3f8);
}
void puts(const char *s) {
  while (*s) putc(*s++);
}
void hex(u64 v) {
  puts("0x");
  // Starts at the top digit and skips leading zeros, but stops at shift 0 so that zero still
  // prints as 0x0. 0x1234 starts at shift 12.
  int shift = 60;
  while (shift > 0 && !((v >> shift) & 0xf)) shift -= 4;
  for (; shift >= 0; shift -= 4) putc("0123456789abcdef"[(v >> shift) & 0xf]);
}
void dec(u32 v) {
  char b[12];
  int i = 0;
  do b[i++] = (char)('0' + v % 10), v /= 10;
  while (v);
  while (i) putc(b[--i]);
}
void kv(const char *k, u64 v) {
  putc(' ');
  puts(k);
  putc('=');
  hex(v);
}
void line(const char *what) {
  puts("SETUPSTUB ");
  puts(what);
}
void end() { putc('\n'); }

// The lowest non-zero byte in the 8 KiB below the entry stack pointer: RAM
// starts out zeroed, so this is as deep as the setup stack ever went.
u32 stack_low(u32 sp) {
  const volatile u8 *p = (const volatile u8 *)(sp - 0x2000);
  u32 i = 0;
  while (i < 0x2000 && !p[i]) i++;
  // If all 0x2000 bytes are zero, i ends at 0x2000 and the result is sp itself.
  return sp - 0x2000 + i;
}

bool a20_on() {
  // The two addresses are 1 MiB apart and differ only in bit 20, so with A20 off they reach the
  // same cell. volatile forces real memory accesses.
  volatile u32 *lo = (volatile u32 *)0x80000, *hi = (volatile u32 *)0x180000;
  u32 saved = *lo;
  *hi = ~saved;
  // The inverse written to hi differs from saved in every bit, so lo changes if the two are one
  // cell. The answer is taken before lo is put back.
  bool on = *lo == saved;
  *lo = saved;
  return on;
}

}  // namespace

extern "C" void stub_main() {
  const EntryState &s = entry_state;
  // With paging off, the physical address in esi works directly as a pointer.
  const boot_params *bp = (const boot_params *)s.esi;
  line("entry");
  kv("pe", s.cr0 & 1);
  kv("pg", s.cr0 >> 31);
  kv("if", (s.eflags >> 9) & 1);
  kv("cs", s.cs);
  kv("ds", s.ds);
  kv("es", s.es);
  kv("fs", s.fs);
  kv("gs", s.gs);
  kv("ss", s.ss);
  kv("tr", s.tr);
  kv("ldtr", s.ldtr);
  kv("idt_limit", s.idt_limit);
  kv("gdt_limit", s.gdt_limit);
  kv("gdt_base", s.gdt_base);
  kv("eax", s.eax);
  kv("ebx", s.ebx);
  kv("ecx", s.ecx);
  kv("edx", s.edx);
  kv("ebp", s.ebp);
  kv("edi", s.edi);
  kv("esi", s.esi);
  kv("esp", s.esp);
  kv("a20", a20_on());
  kv("pic1_mask", inb(0x21));
  kv("pic2_mask", inb(0xa1));
  end();

  const setup_header &h = bp->hdr;
  line("hdr");
  kv("magic_ok", h.header == SETUP_HEADER_MAGIC);
  kv("vid_mode", h.vid_mode);
  kv("type_of_loader", h.type_of_loader);
  kv("loadflags", h.loadflags);
  kv("code32_start", h.code32_start);
  kv("heap_end_ptr", h.heap_end_ptr);
  kv("cmd_line_ptr", h.cmd_line_ptr);
  // Measures from the stack pointer at entry, not from the stub's current one.
  kv("stack_low", stack_low(s.esp));
  end();
  if (h.cmd_line_ptr) {
    line("cmdline ");
    puts((const char *)h.cmd_line_ptr);
    end();
  }

  line("memory");
  kv("e820_entries", bp->e820_entries);
  kv("alt_mem_k", bp->alt_mem_k);
  kv("ext_mem_k", bp->screen_info.ext_mem_k);
  kv("kbd_status", bp->kbd_status);
  kv("ist_signature", bp->ist_info.signature);
  end();
  // The second bound keeps the loop inside the table even if the recorded count is too large.
  for (unsigned i = 0; i < bp->e820_entries && i < E820_MAX_ENTRIES_BOOT_PARAMS; i++) {
    const boot_e820_entry &e = bp->e820_table[i];
    line("e820");
    kv("index", i);
    kv("addr", e.addr);
    kv("size", e.size);
    kv("type", e.type);
    end();
  }

  line("edd");
  kv("eddbuf_entries", bp->eddbuf_entries);
  kv("mbr_sig_entries", bp->edd_mbr_sig_buf_entries);
  end();
  for (unsigned i = 0; i < bp->eddbuf_entries && i < EDD_RECORDS_MAX; i++) {
    const edd_info &e = bp->eddbuf[i];
    line("eddrec");
    kv("device", e.device);
    kv("version", e.version);
    kv("interface_support", e.interface_support);
    kv("sectors", e.params.number_of_sectors);
    kv("bytes_per_sector", e.params.bytes_per_sector);
    kv("legacy_max_cylinder", e.legacy_max_cylinder);
    kv("legacy_max_head", e.legacy_max_head);
    kv("legacy_sectors_per_track", e.legacy_sectors_per_track);
    end();
  }
  for (unsigned i = 0; i < EDD_MBR_SIGS_MAX; i++) {
    // Walks the whole buffer and not just the recorded count, so a signature after an empty slot
    // is still reported under its own slot number.
    if (!bp->edd_mbr_sig_buffer[i]) continue;
    line("mbrsig");
    kv("slot", i);
    kv("sig", bp->edd_mbr_sig_buffer[i]);
    end();
  }

  const screen_info &v = bp->screen_info;
  line("screen");
  kv("orig_x", v.orig_x);
  kv("orig_y", v.orig_y);
  kv("mode", v.orig_video_mode);
  kv("page", v.orig_video_page);
  kv("cols", v.orig_video_cols);
  kv("lines", v.orig_video_lines);
  kv("isVGA", v.orig_video_isVGA);
  kv("points", v.orig_video_points);
  kv("ega_bx", v.orig_video_ega_bx);
  kv("flags", v.flags);
  kv("lfb_width", v.lfb_width);
  kv("lfb_height", v.lfb_height);
  kv("lfb_depth", v.lfb_depth);
  kv("lfb_base", v.lfb_base);
  kv("lfb_size", v.lfb_size);
  kv("lfb_linelength", v.lfb_linelength);
  // Size in the high byte, position in the low one: 8 bits at position 16 print as 0x810.
  kv("red", (u32)v.red_size << 8 | v.red_pos);
  kv("green", (u32)v.green_size << 8 | v.green_pos);
  kv("blue", (u32)v.blue_size << 8 | v.blue_pos);
  kv("pages", v.pages);
  kv("vesapm_seg", v.vesapm_seg);
  u64 edid_head = 0;
  // Goes from byte 7 down to 0, so byte 0 ends up lowest, as in a little-endian load.
  for (int i = 7; i >= 0; i--) edid_head = edid_head << 8 | bp->edid_info.dummy[i];
  kv("edid_head", edid_head);
  end();

  line("end result=ok");
  end();
  // The device turns a written value v into status 2 * v + 1, here 2 * 16 + 1.
  outb(0x10, 0xf4);  // isa-debug-exit: QEMU ends with status 33
  // hlt returns after an interrupt, hence the loop.
  for (;;) asm volatile("hlt");
}
