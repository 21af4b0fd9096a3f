// The setup program's serial console: "earlyprintk=" or
// "console=uart[8250],io,..." chooses an 8250/16550 UART, programmed through
// the port hooks. Real mode; never for a command line above 1 MiB.
#include "setup/cmdline.h"

namespace {

constexpr u16 DEFAULT_PORT = 0x3f8;
constexpr u32 DEFAULT_BAUD = 9600;
constexpr u32 UART_CLOCK_BAUD = 115200;  // the rate at divisor 1
enum : u16 { TXR = 0, DLL = 0, IER = 1, DLH = 1, FCR = 2, LCR = 3, MCR = 4 };
constexpr u8 LCR_DLAB = 0x80;

const u16 rm_serial_port_table[2] = {0x3f8, 0x2f8};

// A rate from the command line: 0 or nothing parsed gives the default; a
// value beyond 32 bits saturates instead of wrapping (a wrapped 0 would
// divide by zero).
u32 parse_baud(const char *s) {
  const char *e;
  u64 v = rm_strtoull(s, &e, 0);
  if (e == s || v == 0) return DEFAULT_BAUD;
  return v > 0xffffffffu ? 0xffffffffu : (u32)v;
}

// The rate the UART runs at now, from its divisor latch; a latch of 0 gives
// the default rate.
u32 current_baud(u16 port) {
  u8 lcr = rm_port_io_hooks.in8((u16)(port + LCR));
  rm_port_io_hooks.out8((u8)(lcr | LCR_DLAB), (u16)(port + LCR));
  u8 lo = rm_port_io_hooks.in8((u16)(port + DLL));
  u8 hi = rm_port_io_hooks.in8((u16)(port + DLH));
  rm_port_io_hooks.out8(lcr, (u16)(port + LCR));
  u32 divisor = (u32)hi << 8 | lo;
  return divisor ? UART_CLOCK_BAUD / divisor : DEFAULT_BAUD;
}

void earlyprintk_console() {
  char arg[32];
  if (rm_cmdline_value("earlyprintk", arg, sizeof arg) < 1) return;
  u16 port = 0;
  int pos = 0;
  if (!rm_strncmp(arg, "serial", 6)) {
    port = DEFAULT_PORT;
    pos = 6;
  }
  if (arg[pos] == ',') {
    pos++;
    if (pos == 7 && !rm_strncmp(arg + pos, "0x", 2)) {
      const char *e;
      port = (u16)rm_strtoull(arg + pos, &e, 16);
      if (port == 0 || e == arg + pos)
        port = DEFAULT_PORT;
      else
        pos = (int)(e - arg);
    }
  }
  if (!rm_strncmp(arg + pos, "ttyS", 4)) {
    port = rm_serial_port_table[arg[pos + 4] == '1'];
    pos += 5;
  }
  if (arg[pos] == ',') pos++;
  u32 baud = parse_baud(arg + pos);
  if (port) rm_uart_program(port, baud);
}

void uart_console() {
  char arg[64];
  if (rm_cmdline_value("console", arg, sizeof arg) < 1) return;
  const char *p;
  if (!rm_strncmp(arg, "uart8250,io,", 12))
    p = arg + 12;
  else if (!rm_strncmp(arg, "uart,io,", 8))
    p = arg + 8;
  else
    return;
  const char *e;
  u16 port = (u16)rm_strtoull(p, &e, 0);
  if (!port) return;
  u32 baud = *e == ',' ? parse_baud(e + 1) : current_baud(port);
  rm_uart_program(port, baud);
}

}  // namespace

void rm_uart_program(u16 port, u32 baud) {
  rm_port_io_hooks.out8(0x03, (u16)(port + LCR));  // 8 data bits, no parity, 1 stop bit
  rm_port_io_hooks.out8(0, (u16)(port + IER));
  rm_port_io_hooks.out8(0, (u16)(port + FCR));
  rm_port_io_hooks.out8(0x03, (u16)(port + MCR));  // DTR, RTS
  // Rates above the clock give divisor 0, written as it is.
  u32 divisor = baud > UART_CLOCK_BAUD ? 0 : UART_CLOCK_BAUD / (baud ? baud : DEFAULT_BAUD);
  u8 lcr = rm_port_io_hooks.in8((u16)(port + LCR));
  rm_port_io_hooks.out8((u8)(lcr | LCR_DLAB), (u16)(port + LCR));
  rm_port_io_hooks.out8((u8)divisor, (u16)(port + DLL));
  rm_port_io_hooks.out8((u8)(divisor >> 8), (u16)(port + DLH));
  rm_port_io_hooks.out8((u8)(lcr & ~LCR_DLAB), (u16)(port + LCR));
  rm_serial_port_base = port;
}

void rm_serial_console_from_cmdline() {
  if (!rm_cmdline_reachable()) return;
  earlyprintk_console();
  if (!rm_serial_port_base) uart_console();
}
