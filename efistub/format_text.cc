// The bounded formatter: printf-style conversions into a caller's buffer,
// UTF-16 strings written as UTF-8, decimal digits from base-10000 sums of
// 16-bit parts so that no 64-bit division is ever emitted (the code also
// runs where only 32-bit arithmetic is cheap). Any environment, no state, no
// statically initialised pointers.
#include "efistub/format_text.h"

namespace {

enum : u32 {
  F_LEFT = 1,
  F_PLUS = 2,
  F_SPACE = 4,
  F_ALT = 8,
  F_ZERO = 16,
};

// Where each output byte goes: stored only below `size`, counted always.
struct Sink {
  char *buffer;
  size_t size;
  size_t pos;

  void put(char c) {
    if (pos < size) buffer[pos] = c;
    pos++;
  }
  void repeat(char c, long count) {
    for (; count > 0; count--) put(c);
  }
  // A multi-byte character goes in whole (before the byte reserved for the
  // NUL) or leaves a 0 at its first position, never a partial sequence.
  void put_multibyte(const char *bytes, unsigned n) {
    if (n == 1) {
      put(bytes[0]);
      return;
    }
    if (size && pos + n < size) {
      for (unsigned i = 0; i < n; i++) buffer[pos + i] = bytes[i];
    } else if (pos < size) {
      buffer[pos] = 0;
    }
    pos += n;
  }
};

bool is_high_surrogate(u16 c) { return (c & 0xfc00) == 0xd800; }
bool is_low_surrogate(u16 c) { return (c & 0xfc00) == 0xdc00; }

// UTF-8 bytes of the characters taken from `s` within `limit` bytes
// (negative: unlimited). A high surrogate is not taken when it would end
// exactly at the limit, so the unit after it is not read then.
size_t utf16_taken_bytes(const u16 *s, long limit) {
  size_t len = 0;
  for (size_t i = 0; s[i];) {
    u16 c = s[i++];
    size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (limit >= 0 && len + n > (size_t)limit) break;
    if (is_high_surrogate(c)) {
      if (limit >= 0 && len + n == (size_t)limit) break;
      if (is_low_surrogate(s[i])) {
        i++;
        n = 4;
      }
    }
    len += n;
  }
  return len;
}

// Writes the characters of `s` that make up exactly `bytes` UTF-8 bytes.
void put_utf16(Sink &out, const u16 *s, size_t bytes) {
  size_t done = 0;
  for (size_t i = 0; done < bytes;) {
    u32 cp = s[i++];
    if (is_high_surrogate((u16)cp) && is_low_surrogate(s[i])) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i++] - 0xdc00);
    } else if ((cp & 0xf800) == 0xd800) {
      cp = 0xfffd;  // unpaired surrogate
    }
    char b[4];
    unsigned n;
    if (cp < 0x80) {
      b[0] = (char)cp;
      n = 1;
    } else if (cp < 0x800) {
      b[0] = (char)(0xc0 | cp >> 6);
      b[1] = (char)(0x80 | (cp & 0x3f));
      n = 2;
    } else if (cp < 0x10000) {
      b[0] = (char)(0xe0 | cp >> 12);
      b[1] = (char)(0x80 | (cp >> 6 & 0x3f));
      b[2] = (char)(0x80 | (cp & 0x3f));
      n = 3;
    } else {
      b[0] = (char)(0xf0 | cp >> 18);
      b[1] = (char)(0x80 | (cp >> 12 & 0x3f));
      b[2] = (char)(0x80 | (cp >> 6 & 0x3f));
      b[3] = (char)(0x80 | (cp & 0x3f));
      n = 4;
    }
    out.put_multibyte(b, n);
    done += n;
  }
}

// The digits of `value` in `base`, without leading zeros, ending at `end`
// (room for 22 digits before it); returns where they start (== end for the
// value 0).
char *convert_digits(char *end, u64 value, unsigned base, bool lower) {
  static const char alphabet[] = "0123456789ABCDEF";
  char *p = end;
  if (base == 10) {
    // 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
    // 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656: each sum stays below
    // 1.13e9, the range in which emit_low_four_digits divides exactly.
    u32 h0 = (u32)value & 0xffff, h1 = (u32)value >> 16;
    u32 h2 = (u32)(value >> 32) & 0xffff, h3 = (u32)(value >> 48);
    u32 q = emit_low_four_digits(p, h0 + 5536 * h1 + 7296 * h2 + 656 * h3);
    q = emit_low_four_digits(p -= 4, q + 6 * h1 + 9496 * h2 + 7671 * h3);
    q = emit_low_four_digits(p -= 4, q + 42 * h2 + 4749 * h3);
    q = emit_low_four_digits(p -= 4, q + 281 * h3);
    emit_four_digits(p -= 4, q);
    p -= 4;
    while (p < end && *p == '0') p++;
    return p;
  }
  unsigned shift = base == 8 ? 3 : 4;
  for (; value; value >>= shift) {
    char d = alphabet[value & (base - 1)];
    *--p = lower ? (char)(d | 0x20) : d;
  }
  return p;
}

// Pads and writes one field: sign, prefix, zeros, then `text` of `len` bytes
// (or the UTF-16 source `wide` when given).
void put_field(Sink &out, u32 flags, long width, const char *sign_prefix, unsigned sp_len, long zeros,
               const char *text, size_t len, const u16 *wide) {
  long padding = width - (long)sp_len - zeros - (long)len;
  if (!(flags & F_LEFT)) out.repeat(' ', padding);
  for (unsigned i = 0; i < sp_len; i++) out.put(sign_prefix[i]);
  out.repeat('0', zeros);
  if (wide) {
    put_utf16(out, wide, len);
  } else {
    for (size_t i = 0; i < len; i++) out.put(text[i]);
  }
  if (flags & F_LEFT) out.repeat(' ', padding);
}

}  // namespace

void emit_four_digits(char *end, u32 value) {
  for (int i = 0; i < 4; i++) {
    u32 q = (value * 0xccd) >> 15;  // value / 10, exact below 10000
    *--end = (char)('0' + (value - q * 10));
    value = q;
  }
}

u32 emit_low_four_digits(char *end, u32 value) {
  u32 q = (u32)(((u64)value * 0x346dc5d7) >> 43);  // value / 10000
  emit_four_digits(end, value - q * 10000);
  return q;
}

int read_field_width(const char **format, va_list *arguments) {
  const char *p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(*arguments, int);
  }
  int value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int digit = *p - '0';
    value = value > (0x7fffffff - digit) / 10 ? 0x7fffffff : value * 10 + digit;
  }
  *format = p;
  return value;
}

extern "C" int format_text(char *buffer, size_t size, const char *format, va_list arguments) {
  Sink out{buffer, size, 0};
  va_list args;
  va_copy(args, arguments);

  while (*format) {
    if (*format != '%') {
      out.put(*format++);
      continue;
    }
    format++;
    if (*format == '%') {
      out.put(*format++);
      continue;
    }

    u32 flags = 0;
    for (;; format++) {
      char c = *format;
      if (c == '-') flags |= F_LEFT;
      else if (c == '+') flags |= F_PLUS;
      else if (c == ' ') flags |= F_SPACE;
      else if (c == '#') flags |= F_ALT;
      else if (c == '0') flags |= F_ZERO;
      else break;
    }
    long width = read_field_width(&format, &args);
    if (width < 0) {
      flags |= F_LEFT;
      width = -width;
    }
    long precision = -1;
    if (*format == '.') {
      format++;
      precision = read_field_width(&format, &args);
      if (precision < 0) precision = -1;
    }
    if (flags & F_LEFT || precision >= 0) flags &= ~F_ZERO;

    int length = 0;  // 1 = h, 2 = hh, 8 = l or ll
    if (*format == 'h') {
      format++;
      length = 1;
      if (*format == 'h') {
        format++;
        length = 2;
      }
    } else if (*format == 'l') {
      format++;
      length = 8;
      if (*format == 'l') format++;
    }

    char conv = *format;
    bool known = conv == 'c' || conv == 's' || conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' ||
                 conv == 'x' || conv == 'X' || conv == 'p';
    if (!known) break;
    format++;

    if (conv == 'c' || conv == 's') {
      flags &= F_LEFT;
      u16 unit[2] = {0, 0};
      const u16 *wide = nullptr;
      const char *text = nullptr;
      size_t len = 0;
      char ch;
      if (conv == 'c') {
        int v = va_arg(args, int);
        if (length == 8) {
          unit[0] = (u16)v;
          wide = unit;
          len = utf16_taken_bytes(wide, -1);
        } else {
          ch = (char)v;
          text = &ch;
          len = 1;
        }
      } else {
        const void *arg = va_arg(args, const void *);
        if (!arg) {
          text = "(null)";
          len = precision < 0 || precision >= 6 ? 6 : 0;
        } else if (length == 8) {
          wide = static_cast<const u16 *>(arg);
          len = utf16_taken_bytes(wide, precision);
        } else {
          text = static_cast<const char *>(arg);
          while ((precision < 0 || len < (size_t)precision) && text[len]) len++;
        }
      }
      put_field(out, flags, width, nullptr, 0, 0, text, len, wide);
      continue;
    }

    u64 value;
    bool negative = false;
    const bool is_signed = conv == 'd' || conv == 'i';
    unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    if (conv == 'p') {
      value = (u64)(uintptr_t)va_arg(args, void *);
      if (precision < 0) precision = 16;
    } else if (is_signed) {
      s64 v = length == 8 ? va_arg(args, long long) : va_arg(args, int);
      if (length == 1) v = (short)v;
      if (length == 2) v = (signed char)v;
      negative = v < 0;
      value = negative ? 0 - (u64)v : (u64)v;
      flags &= ~F_ALT;
    } else {
      value = length == 8 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
      if (length == 1) value = (unsigned short)value;
      if (length == 2) value = (unsigned char)value;
      if (conv == 'u') flags &= ~F_ALT;
    }

    // 20 places hold 2^64 - 1 in decimal; octal needs 22.
    char digits[22];
    char *end = digits + sizeof digits;
    char *first = convert_digits(end, value, base, conv != 'X');
    long ndigits = end - first;
    long n = precision < 0 ? 1 : precision;
    if (n < ndigits) n = ndigits;

    char sp[3];
    unsigned sp_len = 0;
    if (negative) sp[sp_len++] = '-';
    else if (is_signed && flags & F_PLUS) sp[sp_len++] = '+';
    else if (is_signed && flags & F_SPACE) sp[sp_len++] = ' ';
    if (flags & F_ALT) {
      if (conv == 'o') {
        if (n == ndigits) n++;
      } else if (n >= 1) {
        sp[sp_len++] = '0';
        sp[sp_len++] = conv == 'X' ? 'X' : 'x';
      }
    }
    if (flags & F_ZERO && n < width - (long)sp_len) n = width - (long)sp_len;
    put_field(out, flags, width, sp, sp_len, n - ndigits, first, (size_t)ndigits, nullptr);
  }

  va_end(args);
  if (size) buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
  return (int)out.pos;
}

extern "C" int format_into_buffer(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_text(buffer, size, format, args);
  va_end(args);
  return n;
}
