// Text console of the decompressor: serial port and VGA text screen, the
// port-I/O hook table, warnings and the fatal halt. Runs in long mode with
// interrupts off; prints nothing until the main routine enables it.
#pragma once

#include <boot/types.h>

// Every port access of the decompressor goes through these hooks, so a TDX
// guest can replace them with hypercalls.
struct port_io_ops {
  u8 (*in8)(u16 port);
  void (*out8)(u8 value, u16 port);
  void (*out16)(u16 value, u16 port);
};

extern "C" {
extern port_io_ops port_io_hooks;
extern u32 console_cols, console_rows;
extern u32 serial_port_base;
extern u64 vga_text_base;
extern u16 vga_crtc_port;

u8 io_in8_native(u16 port);
void io_out8_native(u8 value, u16 port);
void io_out16_native(u16 value, u16 port);
void port_io_use_native();

void uart_send_byte(u8 byte);
void vga_scroll_up();
void console_write(const char *text);
void console_write_number(u64 value, u32 radix, int min_digits);
void console_write_hex(u64 value);
void boot_warning(const char *message);
[[noreturn]] void boot_fatal(const char *message);
}
