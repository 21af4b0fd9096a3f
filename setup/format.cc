// The setup program's printf-style formatter: 32-bit integer conversions
// (h narrows to 16 bits), strings, characters, %p and %n. Real mode
// (portable; no 64-bit arithmetic, so no helper library is needed).
#include "setup/setup.h"

namespace {

// Turns a format string and its arguments into characters, one conversion at a time.
// rm_format_bounded copies plain text and, at each '%', gathers flags, width, precision and
// qualifier before it takes the argument. Integers and pointers then go through rm_format_number,
// while strings and characters are padded on the spot. All output passes through one Sink, which
// alone enforces the buffer bound. The two wrappers end in the same loop but pass a practically
// unlimited bound, so their callers must supply a large enough buffer.
enum : unsigned { ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64 };

const char rm_hex_digits[] = "0123456789ABCDEF";

// Output that stops storing once the buffer is full but keeps counting the
// characters the format produced (for %n).
struct Sink {
  char *buf;
  u32 cap;
  u32 stored;
  u32 produced;
  void put(char c) {
    // Keeps one byte free for the final NUL: a cap of 8 stores 7 characters, and a cap of 0 or 1
    // stores none.
    if (stored + 1 < cap) buf[stored++] = c;
    produced++;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's pointer past the digits, leaving it on the first character that is not one.
int read_field_number(const char **s) {
  int i = 0;
  while (is_digit(**s)) i = i * 10 + *((*s)++) - '0';
  return i;
}

void rm_format_number(Sink &out, u32 value, unsigned base, int width, int precision, unsigned flags) {
  // The longest case is a 32-bit value in octal, 11 digits. A base below 8 could overrun this
  // array.
  char tmp[12];
  // A lower-case request turns the table's letters into lower case.
  char locase = (flags & SMALL) ? 0x20 : 0;
  if (flags & LEFT) flags &= ~ZEROPAD;
  char pad = (flags & ZEROPAD) ? '0' : ' ';
  char sign = 0;
  if (flags & SIGN) {
    if ((s32)value < 0) {
      sign = '-';
      // Unsigned negation also works for the most negative value: 0x80000000 stays 0x80000000 and
      // prints as 2147483648 after the sign.
      value = 0u - value;
      width--;
    } else if (flags & PLUS) {
      sign = '+';
      width--;
    } else if (flags & SPACE) {
      sign = ' ';
      width--;
    }
  }
  if (flags & SPECIAL) {
    if (base == 16)
      width -= 2;
    else if (base == 8)
      width--;
  }
  int i = 0;
  if (value == 0) tmp[i++] = '0';
  while (value != 0) {
    // Digits come out lowest first and are printed backwards later. OR with 0x20 turns 'A' into
    // 'a' but leaves '0' to '9' alone, since they already have that bit.
    tmp[i++] = (char)(rm_hex_digits[value % base] | locase);
    value /= base;
  }
  // From here precision is the number of digits to print, so an unset -1 becomes the real count.
  // Width then holds only the padding: "%+06d" of 42 goes 6, 5 after the sign, 3 after the digits,
  // giving "+00042".
  if (i > precision) precision = i;
  width -= precision;
  if (!(flags & (ZEROPAD | LEFT)))
    while (width-- > 0) out.put(' ');
  if (sign) out.put(sign);
  if (flags & SPECIAL) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put((char)('X' | locase));
    }
  }
  if (!(flags & LEFT))
    while (width-- > 0) out.put(pad);
  while (i < precision--) out.put('0');
  while (i-- > 0) out.put(tmp[i]);
  while (width-- > 0) out.put(' ');
}

}  // namespace

int rm_format_bounded(char *buffer, u32 size, const char *fmt, va_list args) {
  Sink out{buffer, size, 0, 0};
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    unsigned flags = 0;
    for (;;) {
      // Steps first, because fmt still stands on the '%' or on the flag just read.
      ++fmt;
      if (*fmt == '-') flags |= LEFT;
      else if (*fmt == '+') flags |= PLUS;
      else if (*fmt == ' ') flags |= SPACE;
      else if (*fmt == '#') flags |= SPECIAL;
      else if (*fmt == '0') flags |= ZEROPAD;
      else break;
    }
    int width = -1;
    if (is_digit(*fmt)) {
      width = read_field_number(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= LEFT;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (is_digit(*fmt)) {
        precision = read_field_number(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      }
      // A lone '.' or a negative '*' argument counts as precision 0, so "%.s" prints nothing.
      if (precision < 0) precision = 0;
    }
    int qualifier = -1;
    // Only 'h' has an effect later; 'l' and 'L' are merely skipped.
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    unsigned base = 10;
    switch (*fmt) {
      case 'c':
        if (!(flags & LEFT))
          while (--width > 0) out.put(' ');
        out.put((char)va_arg(args, int));
        while (--width > 0) out.put(' ');
        continue;
      case 's': {
        const char *s = va_arg(args, const char *);
        // The precision bounds the scan too, so a string with no NUL can be printed if the
        // precision stays within it.
        int len = (int)rm_strnlen(s, precision < 0 ? 0xffffffffu : (u32)precision);
        if (!(flags & LEFT))
          while (len < width--) out.put(' ');
        for (int i = 0; i < len; ++i) out.put(*s++);
        while (len < width--) out.put(' ');
        continue;
      }
      case 'p':
        // A plain %p prints eight zero-padded digits; an explicit width replaces both defaults.
        if (width == -1) {
          width = 8;
          flags |= ZEROPAD;
        }
        rm_format_number(out, (u32)(rm_addr)va_arg(args, void *), 16, width, precision, flags);
        continue;
      case 'n':
        *va_arg(args, int *) = (int)out.produced;
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= SMALL;
        [[fallthrough]];
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= SIGN;
        break;
      case 'u':
        break;
      default:
        // An unknown conversion is echoed and takes no argument. If the format ends here, fmt
        // steps back so that the outer loop's increment lands on the NUL again and stops.
        out.put('%');
        if (*fmt)
          out.put(*fmt);
        else
          --fmt;
        continue;
    }
    u32 num = va_arg(args, u32);
    // For an argument of 0xffff, %hd gives -1 and %hu gives 65535.
    if (qualifier == 'h') num = (flags & SIGN) ? (u32)(s32)(s16)num : (u16)num;
    rm_format_number(out, num, base, width, precision, flags);
  }
  if (size) buffer[out.stored] = 0;
  return (int)out.stored;
}

int rm_format_text(char *buffer, const char *format, va_list args) {
  return rm_format_bounded(buffer, 0xffffffffu, format, args);
}

int rm_format_into(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = rm_format_text(buffer, format, args);
  va_end(args);
  return n;
}
