// Early serial console from "earlyprintk=" or "console=uart[8250],io,...".
// Long mode after the port hooks are installed (and replaced in TDX guests).
#include "decompressor/serial.h"

#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/string.h"

const u32 serial_port_table[2] = {0x3f8, 0x2f8};

namespace {
constexpr int DEFAULT_PORT = 0x3f8;
constexpr int DEFAULT_BAUD = 9600;
constexpr int UART_CLOCK_BAUD = 115200;  // baud at divisor 1

enum : u16 { TXR = 0, DLL = 0, IER = 1, DLH = 1, FCR = 2, LCR = 3, MCR = 4 };
constexpr u8 LCR_DLAB = 0x80;

// A speed from the command line as the int the UART code receives: 0 for
// none or zero, -1 when the number does not fit (treated as not given, so a
// large value can never truncate into a zero divisor).
int parse_baud(const char *s) {
  const char *e;
  u64 v = boot_strtoull(s, &e, 0);
  if (e == s) return 0;
  return v > 0x7fffffff ? -1 : (int)v;
}

// The speed the UART's divisor latch holds (the firmware's setting).
int probe_baud(u16 port) {
  u8 c = port_io_hooks.in8((u16)(port + LCR));
  port_io_hooks.out8((u8)(c | LCR_DLAB), (u16)(port + LCR));
  u8 lo = port_io_hooks.in8((u16)(port + DLL));
  u8 hi = port_io_hooks.in8((u16)(port + DLH));
  port_io_hooks.out8(c, (u16)(port + LCR));
  unsigned divisor = (unsigned)hi << 8 | lo;
  return divisor ? UART_CLOCK_BAUD / (int)divisor : DEFAULT_BAUD;
}

// earlyprintk=[serial[,0xPORT|,ttySn]][,BAUD]: the port, or 0 when the
// value names none.
bool earlyprintk_serial(int *port, int *baud) {
  char arg[32] = {};
  if (cmdline_lookup_value("earlyprintk", arg, sizeof arg) <= 0) return false;
  int pos = 0;
  *port = 0;
  if (!boot_strncmp(arg, "serial", 6)) {
    *port = DEFAULT_PORT;
    pos = 6;
  }
  if (arg[pos] == ',') pos++;
  if (pos == 7 && !boot_strncmp(arg + pos, "0x", 2)) {
    const char *e;
    *port = (int)boot_strtoull(arg + pos, &e, 16);
    if (*port == 0 || e == arg + pos)
      *port = DEFAULT_PORT;
    else
      pos = (int)(e - arg);
  } else if (!boot_strncmp(arg + pos, "ttyS", 4)) {
    pos += 4;
    *port = (int)serial_port_table[arg[pos] == '1' ? 1 : 0];
    pos++;
  }
  if (arg[pos] == ',') pos++;
  *baud = parse_baud(arg + pos);
  if (*baud <= 0) *baud = DEFAULT_BAUD;
  return *port != 0;
}

// console=uart8250,io,PORT[,BAUD] or console=uart,io,PORT[,BAUD].
bool console_serial(int *port, int *baud) {
  char optstr[64] = {};
  if (cmdline_lookup_value("console", optstr, sizeof optstr) <= 0) return false;
  const char *options;
  if (!boot_strncmp(optstr, "uart8250,io,", 12))
    options = optstr + 12;
  else if (!boot_strncmp(optstr, "uart,io,", 8))
    options = optstr + 8;
  else
    return false;
  const char *e;
  *port = (int)boot_strtoull(options, &e, 0);
  if (!*port) return false;
  *baud = *e == ',' ? parse_baud(e + 1) : -1;
  if (*baud == 0) *baud = DEFAULT_BAUD;
  if (*baud < 0) *baud = probe_baud((u16)*port);
  return true;
}
}  // namespace

void uart_program(int port, int baud) {
  if (baud <= 0) baud = DEFAULT_BAUD;
  u16 p = (u16)port;
  port_io_hooks.out8(0x03, (u16)(p + LCR));  // 8N1
  port_io_hooks.out8(0, (u16)(p + IER));     // no interrupts
  port_io_hooks.out8(0, (u16)(p + FCR));     // FIFOs off
  port_io_hooks.out8(0x03, (u16)(p + MCR));  // DTR, RTS
  unsigned divisor = (unsigned)(UART_CLOCK_BAUD / baud);
  u8 c = port_io_hooks.in8((u16)(p + LCR));
  port_io_hooks.out8((u8)(c | LCR_DLAB), (u16)(p + LCR));
  port_io_hooks.out8((u8)divisor, (u16)(p + DLL));
  port_io_hooks.out8((u8)(divisor >> 8), (u16)(p + DLH));
  port_io_hooks.out8((u8)(c & ~LCR_DLAB), (u16)(p + LCR));
  serial_port_base = (u32)port;
}

void serial_console_from_cmdline() {
  int port = 0, baud = 0;
  if (earlyprintk_serial(&port, &baud) || console_serial(&port, &baud)) uart_program(port, baud);
}
