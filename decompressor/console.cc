// Serial and VGA text console, warnings and the fatal halt. Long mode,
// interrupts off; silent until the main routine sets geometry and ports.
#include "decompressor/console.h"

#include <boot/hw.h>

#include "decompressor/params.h"

extern "C" {
// Set before the image moves on some roads; kept out of the BSS clear.
__attribute__((section(".data"))) port_io_ops port_io_hooks = {};
// Zero in either dimension keeps console_write off the screen, and so keeps console_rows - 1 in
// vga_scroll_up from wrapping.
__attribute__((section(".data"))) u32 console_cols = 0;
__attribute__((section(".data"))) u32 console_rows = 0;
__attribute__((section(".data"))) u32 serial_port_base = 0;
__attribute__((section(".data"))) u64 vga_text_base = 0;
__attribute__((section(".data"))) u16 vga_crtc_port = 0;

u8 io_in8_native(u16 port) {
#ifdef BOOT_FREESTANDING
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
#else
  (void)port;
  // All bits set includes the ready bit 0x20 that uart_send_byte polls, so a hosted build does not
  // spin there.
  return 0xff;
#endif
}

void io_out8_native(u8 value, u16 port) {
#ifdef BOOT_FREESTANDING
  asm volatile("outb %0, %1" ::"a"(value), "Nd"(port));
#else
  (void)value, (void)port;
#endif
}

void io_out16_native(u16 value, u16 port) {
#ifdef BOOT_FREESTANDING
  asm volatile("outw %0, %1" ::"a"(value), "Nd"(port));
#else
  (void)value, (void)port;
#endif
}

// The hooks start out null, so they must be filled before console_write runs with a serial port or
// a screen configured.
void port_io_use_native() {
  port_io_hooks.in8 = io_in8_native;
  port_io_hooks.out8 = io_out8_native;
  port_io_hooks.out16 = io_out16_native;
}

// Polls the line status register at base + 5 until the transmitter can take a byte. After 65535
// polls the byte is written anyway, so a dead port slows the boot but cannot hang it.
void uart_send_byte(u8 byte) {
  u16 base = (u16)serial_port_base;
  for (u32 tries = 0; tries < 0xffff; tries++) {
    if (port_io_hooks.in8((u16)(base + 5)) & 0x20) break;
    asm volatile("pause");
  }
  port_io_hooks.out8(byte, base);
}

static u16 *vga_cell(u32 x, u32 y) {
  // A cell is a character byte followed by its attribute byte: with 80 columns, x = 5 and y = 2
  // lie at offset 2 * 165 = 330.
  return phys_ptr<u16>(vga_text_base + 2 * (u64)(y * console_cols + x));
}

void vga_scroll_up() {
  u8 *base = phys_ptr<u8>(vga_text_base);
  u64 row = 2 * (u64)console_cols;
  u64 n = (console_rows - 1) * row;
  // Forward byte copy is overlap-safe here: the destination lies below the source.
  for (u64 i = 0; i < n; i++) base[i] = base[i + row];
  u8 *last = base + n;
  // Only the character bytes are blanked; the bottom row keeps its attributes.
  for (u32 x = 0; x < console_cols; x++) last[2 * x] = ' ';
}

void console_write(const char *text) {
  if (serial_port_base) {
    for (const char *p = text; *p; p++) {
      if (*p == '\n') uart_send_byte('\r');
      uart_send_byte((u8)*p);
    }
  }
  if (!console_rows || !console_cols || !active_boot_params) return;

  // The cursor lives in boot_params between calls, so each message continues where the last one
  // ended.
  struct screen_info &si = active_boot_params->screen_info;
  u32 x = si.orig_x, y = si.orig_y;
  auto new_line = [&] {
    x = 0;
    if (y + 1 < console_rows)
      y++;
    else
      vga_scroll_up();
  };
  for (const char *p = text; *p; p++) {
    if (*p == '\n') {
      new_line();
      continue;
    }
    *reinterpret_cast<u8 *>(vga_cell(x, y)) = (u8)*p;
    // Wrapping as soon as a row fills leaves x below console_cols for the next character and for
    // the cursor position.
    if (++x >= console_cols) new_line();
  }
  si.orig_x = (u8)x;
  si.orig_y = (u8)y;
  u32 pos = y * console_cols + x;
  // CRTC registers 14 and 15 hold the high and low byte of the cursor's cell number; the index
  // goes to the port, the data to the port after it.
  port_io_hooks.out8(14, vga_crtc_port);
  port_io_hooks.out8((u8)(pos >> 8), (u16)(vga_crtc_port + 1));
  port_io_hooks.out8(15, vga_crtc_port);
  port_io_hooks.out8((u8)pos, (u16)(vga_crtc_port + 1));
}

// Digits are stored backwards from the end of the buffer, so the lowest comes first: 255 in radix
// 16 with min_digits 4 becomes "00ff". Zero still prints one digit, and the i == 0 test bounds the
// padding.
void console_write_number(u64 value, u32 radix, int min_digits) {
  char buf[80];
  int i = 79;
  buf[i] = 0;
  int written = 0;
  for (;;) {
    u64 before = value;
    u32 digit = (u32)(value % radix);
    value /= radix;
    buf[--i] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
    written++;
    if (!(before >= radix || written < min_digits) || i == 0) break;
  }
  console_write(&buf[i]);
}

void console_write_hex(u64 value) { console_write_number(value, 16, 16); }

void boot_warning(const char *message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
}

void boot_fatal(const char *message) {
  boot_warning(message);
  console_write(" -- System halted");
  hw_halt_forever();
}
}
