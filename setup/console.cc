// Text output of the setup program: the BIOS teletype, mirrored to the serial
// console when one is programmed. Real mode with BIOS services live.
#include "setup/setup.h"

extern "C" {
u32 rm_serial_port_base;
}

namespace {

// Bounded so that the stack reserve above the heap (0x400 bytes) holds the
// deepest print with room for the BIOS; the longest message is under 100
// characters, longer output is cut.
constexpr u32 RM_PRINT_BUFFER = 128;

void serial_put(u8 ch) {
  u16 base = (u16)rm_serial_port_base;
  for (u16 polls = 0xffff; polls; polls--) {
    if (rm_port_io_hooks.in8((u16)(base + 5)) & 0x20) break;
    asm volatile("rep; nop");
  }
  rm_port_io_hooks.out8(ch, base);
}

}  // namespace

void rm_put_char(int ch) {
  if (ch == '\n') rm_put_char('\r');
  bios_regs r;
  bios_regs_reset(&r);
  r.bx = 0x0007;
  r.cx = 0x0001;
  r.ah = 0x0e;
  r.al = (u8)ch;
  bios_int_call(0x10, &r, nullptr);
  if (rm_serial_port_base) serial_put((u8)ch);
}

void rm_put_text(const char *s) {
  while (*s) rm_put_char(*s++);
}

int rm_print(const char *format, ...) {
  char buf[RM_PRINT_BUFFER];
  va_list args;
  va_start(args, format);
  int n = rm_format_bounded(buf, sizeof buf, format, args);
  va_end(args);
  rm_put_text(buf);
  return n;
}
