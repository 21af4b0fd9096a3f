// Serial output and the QEMU exit of the test kernel proper (long mode,
// polled COM1, interrupts off).
#include "testkernel.h"

namespace tk {
namespace {

constexpr u16 com1 = 0x3f8;

// The report line is gathered here so that its verdict can come first.
char line[1 << 17];
u64 line_len;
bool gathering;

void uart_put(char c) {
  // Bounded wait: a missing UART must not hang the kernel.
  for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
  }
  outb(com1, static_cast<u8>(c));
}

void uart_puts(const char *s) {
  while (*s) uart_put(*s++);
}

}  // namespace

void begin_line() {
  line_len = 0;
  gathering = true;
}

void end_line(bool ok, const char *why) {
  gathering = false;
  uart_puts(ok ? "TESTKERNEL result=ok" : "TESTKERNEL result=fail");
  for (u64 i = 0; i < line_len; i++) uart_put(line[i]);
  if (!ok) {
    uart_puts(" why=");
    u64 n = 0;
    while (why[n]) n++;
    put_quoted(why, n);
  }
  uart_put('\n');
}

void uart_init() {
  outb(com1 + 1, 0x00);  // no interrupts
  outb(com1 + 3, 0x80);  // divisor latch
  outb(com1 + 0, 0x01);  // 115200 baud
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x03);  // 8N1
  outb(com1 + 2, 0xc7);  // FIFOs on and cleared
  outb(com1 + 4, 0x03);  // DTR, RTS
}

void put_char(char c) {
  if (!gathering) return uart_put(c);
  if (line_len < sizeof line) line[line_len++] = c;
}

void put_str(const char *s) {
  while (*s) put_char(*s++);
}

void put_hex(u64 v) {
  put_str("0x");
  int shift = 60;
  while (shift > 0 && !((v >> shift) & 0xf)) shift -= 4;
  for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

void put_dec(u64 v) {
  char buf[21];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put_char(buf[--n]);
}

void put_key_hex(const char *key, u64 v) {
  put_char(' ');
  put_str(key);
  put_char('=');
  put_hex(v);
}

void put_key_dec(const char *key, u64 v) {
  put_char(' ');
  put_str(key);
  put_char('=');
  put_dec(v);
}

void put_quoted(const char *s, u64 n) {
  put_char('"');
  for (u64 i = 0; i < n; i++) {
    u8 c = static_cast<u8>(s[i]);
    if (c == '"' || c == '\\') {
      put_char('\\');
      put_char(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      put_str("\\x");
      put_char("0123456789abcdef"[c >> 4]);
      put_char("0123456789abcdef"[c & 0xf]);
    } else {
      put_char(static_cast<char>(c));
    }
  }
  put_char('"');
}

void exit_qemu(bool ok) {
  outb(0xf4, ok ? 0x10 : 0x11);
  for (;;) asm volatile("cli; hlt");
}

bool map_identity(u64 phys, u64 len) {
  constexpr u64 two_mib = 0x200000;
  u64 end = phys + len < phys ? ~0ull : phys + len;
  for (u64 r = phys & ~(two_mib - 1); r < end; r += two_mib) {
    if (r + two_mib <= 0x100000000ull) continue;  // mapped by the entry code
    if (r >= (1ull << 47)) return false;          // not an identity-mappable address
    if (tk_map(r, r | 0x83, 2) != 0) return false;
    if (r + two_mib < r) break;
  }
  u64 cr3;
  asm volatile("mov %%cr3, %0; mov %0, %%cr3" : "=r"(cr3)::"memory");
  return true;
}

}  // namespace tk
