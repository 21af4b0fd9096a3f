// COM1 console and failure exit of the test loader; the C memory routines the
// compiler calls. 32-bit protected mode, no firmware services.
#include "machine.h"

namespace {
constexpr u16 COM1 = 0x3f8;
constexpr u16 EXIT_PORT = 0xf4;

void put(char c) {
  // The poll for the transmitter-empty bit (0x20 at COM1 + 5) is bounded, so a port that never
  // reports ready costs 100000 reads per character and the byte is written anyway, instead of the
  // loader hanging here.
  for (u32 spin = 0; spin < 100000 && !(inb(COM1 + 5) & 0x20); spin++) {
  }
  outb(COM1, (u8)c);
}
}  // namespace

void serial_init() {
  outb(COM1 + 1, 0x00);  // no interrupts
  outb(COM1 + 3, 0x80);  // divisor latch
  // While the divisor latch bit is set, ports +0 and +1 hold the divisor's low and high byte; the
  // 8N1 write below clears that bit and turns +0 back into the data port used by put.
  outb(COM1 + 0, 0x01);  // 115200 baud
  outb(COM1 + 1, 0x00);
  outb(COM1 + 3, 0x03);  // 8N1
  outb(COM1 + 2, 0xc7);  // FIFO on, cleared
  outb(COM1 + 4, 0x03);  // DTR, RTS
}

void say_n(const char *s, u32 n) {
  for (u32 i = 0; i < n && s[i]; i++) {
    if (s[i] == '\n') put('\r');
    put(s[i]);
  }
}

void say(const char *s) { say_n(s, ~0u); }

void say_hex(u64 v) {
  char buf[19];
  int n = 0;
  buf[n++] = '0';
  buf[n++] = 'x';
  // Skips leading zero digits but stops at shift 0, so zero prints as 0x0. At most 2 + 16
  // characters land in buf; say_n takes the count, so no terminator is stored.
  int shift = 60;
  while (shift > 0 && !((v >> shift) & 0xf)) shift -= 4;
  for (; shift >= 0; shift -= 4) buf[n++] = "0123456789abcdef"[(v >> shift) & 0xf];
  say_n(buf, (u32)n);
}

void note(const char *text) {
  say("testloader: ");
  say(text);
  say("\n");
}

[[noreturn]] static void leave() {
  outl(EXIT_PORT, LOADER_EXIT_FAILURE);
  // Reached when the exit device did not end the machine; the loop halts again should anything
  // wake the CPU.
  for (;;) asm volatile("cli; hlt");
}

void loader_fail(const char *what, const char *detail, u32 detail_len) {
  say("testloader: error: ");
  say(what);
  if (detail) {
    say(": '");
    say_n(detail, detail_len);
    say("'");
  }
  say("\n");
  leave();
}

void loader_fail_at(const char *what, u64 address) {
  say("testloader: error: ");
  say(what);
  say(" at ");
  say_hex(address);
  say("\n");
  leave();
}

extern "C" {
void *memcpy(void *dst, const void *src, size_t n) {
  void *d = dst;
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  // Forward copying is right when dst lies below src or past its end. With n == 0 one of the two
  // tests holds, so n - 1 below cannot wrap.
  if (d <= s || d >= s + n) {
    // Forwards, four bytes at a time, then the tail.
    size_t words = n / 4, tail = n % 4;
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(tail) : : "memory");
  } else {
    d += n - 1;
    s += n - 1;
    // Copies from the last byte down so that overlapping source bytes are read before being
    // overwritten. The direction flag must be cleared again, because the other string instructions
    // here count upwards.
    asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  }
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  void *d = dst;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dst;
}

int memcmp(const void *a, const void *b, size_t n) {
  const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
}
